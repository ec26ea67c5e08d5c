-- The relay that records a node stores an empty fingerprint or WSS URL as '';
-- rows projected from the system chain used to hold NULL there, so that the
-- registry's checksum never agreed between relays. All relays now hold ''.
UPDATE network_nodes SET tls_cert_fingerprint = COALESCE(tls_cert_fingerprint, ''), wss_url = COALESCE(wss_url, '')
  WHERE tls_cert_fingerprint IS NULL OR wss_url IS NULL;
