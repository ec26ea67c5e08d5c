-- A vote's entries (its opening, casts and finalization) are read by the vote
-- id their payload carries, on every cast, finalization step and peer deposit
-- hold. Without an index on that expression each read scans the whole chain.
CREATE INDEX IF NOT EXISTS system_chain_entries_governance_vote_idx
  ON system_chain_entries (chain_id, (COALESCE(payload_json -> 'vote' ->> 'vote_id',
                                               payload_json -> 'cast' ->> 'vote_id',
                                               payload_json ->> 'vote_id')));
