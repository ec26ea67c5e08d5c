/*
 * Turns release manifests between JSON and ReleaseManifest, checks them, and verifies or produces
 * ML-DSA signatures for them. Verification first checks the manifest's shape, then rebuilds a
 * canonical text from its fields, hashes that with SHA3-256 and tries the digest against the owner
 * keys until one matches. For signing, a seed file is reduced to lowercase hex and passed with a
 * digest to an external command-line tool, whose JSON reply carries the signature. Failures come
 * back as error results, and the functions share no mutable state.
 */
#include "meshd/release/release_manifest.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "meshd/frame/text.h"
#include "meshd/release/json_fields.h"
#include "meshd/release/install_auth.h"
#include "meshd/traffic/lattix_pool.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;
using platform::fail;

namespace {

// Returns an owned string, so the result does not depend on the storage behind the view.
std::string manifestTrim(std::string_view s) { return std::string(frame::trimSpace(s)); }

}  // namespace

// Builds the manifest through tables that pair each JSON key with a pointer into the local m, and
// stops at the first field reader that reports an error. Only JSON structure and field types
// matter here; required values are left to ValidateReleaseManifestShape.
platform::Result<ReleaseManifest> decodeReleaseManifest(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return fail(doc.error());
  ReleaseManifest m;
  // A JSON null document is accepted and yields a default-constructed manifest, while arrays,
  // strings and numbers are rejected below.
  if (doc->is_null()) return m;
  if (!doc->is_object()) return fail(ErrorCode::Parse, "json: release manifest must be an object");
  const std::pair<const char*, std::string*> texts[] = {
      {"schema", &m.Schema},
      {"service", &m.Service},
      {"channel", &m.Channel},
      {"version", &m.Version},
      {"commit", &m.Commit},
      {"build_time", &m.BuildTime},
      {"sha256", &m.SHA256},
      {"protocol_version", &m.ProtocolVersion},
      {"crypto_profile", &m.CryptoProfile},
      {"min_supported_peer_version", &m.MinSupportedPeerVersion},
      {"schema_version", &m.SchemaVersion},
      {"migration_mode", &m.MigrationMode},
      {"not_before", &m.NotBefore},
      {"signature", &m.Signature},
  };
  for (const auto& [key, out] : texts) {
    if (auto st = readJSONTextField(*doc, key, out); !st) return std::unexpected(st.error());
  }
  if (auto st = readJSONIntField(*doc, "rollout_window_sec", &m.RolloutWindowSec); !st) return std::unexpected(st.error());
  if (auto st = readJSONBoolField(*doc, "requires_coordinated_restart", &m.RequiresCoordinatedRestart); !st)
    return std::unexpected(st.error());
  if (auto st = readJSONBoolField(*doc, "security_hotfix", &m.SecurityHotfix); !st) return std::unexpected(st.error());
  // A missing or null deb leaves m.Deb at its defaults; any other non-object value is an error.
  if (const json::Json* deb = doc->find("deb"); deb && !deb->is_null()) {
    if (!deb->is_object()) return fail(ErrorCode::Parse, "json: deb must be an object");
    const std::pair<const char*, std::string*> debTexts[] = {
        {"path", &m.Deb.Path}, {"url", &m.Deb.URL}, {"apt_repository", &m.Deb.AptRepository},
        {"sha256", &m.Deb.SHA256}};
    for (const auto& [key, out] : debTexts) {
      if (auto st = readJSONTextField(*deb, key, out); !st) return std::unexpected(st.error());
    }
    if (auto st = readJSONIntField(*deb, "size", &m.Deb.Size); !st) return std::unexpected(st.error());
  }
  return m;
}

// Writes the same keys that decodeReleaseManifest reads, so a new field has to be added in both
// places. Values go out as stored, without trimming.
json::Json releaseManifestJSON(const ReleaseManifest& m) {
  json::Json deb = json::Json::rec({{"path", m.Deb.Path},
                                    {"url", m.Deb.URL},
                                    {"apt_repository", m.Deb.AptRepository},
                                    {"sha256", m.Deb.SHA256},
                                    {"size", m.Deb.Size}});
  json::Json out = json::Json::record();
  out.set("schema", m.Schema);
  out.set("service", m.Service);
  out.set("channel", m.Channel);
  out.set("version", m.Version);
  out.set("commit", m.Commit);
  // build_time is the one key left out when empty; the other text fields are written even if
  // blank.
  if (!m.BuildTime.empty()) out.set("build_time", m.BuildTime);
  out.set("deb", std::move(deb));
  out.set("sha256", m.SHA256);
  out.set("protocol_version", m.ProtocolVersion);
  out.set("crypto_profile", m.CryptoProfile);
  out.set("min_supported_peer_version", m.MinSupportedPeerVersion);
  out.set("schema_version", m.SchemaVersion);
  out.set("migration_mode", m.MigrationMode);
  out.set("not_before", m.NotBefore);
  out.set("rollout_window_sec", m.RolloutWindowSec);
  out.set("requires_coordinated_restart", m.RequiresCoordinatedRestart);
  out.set("security_hotfix", m.SecurityHotfix);
  out.set("signature", m.Signature);
  return out;
}

// The package's own hash wins, and the top-level sha256 is used only when that one is blank. With
// a deb hash of "  " and a top-level "ab12", the result is "ab12". Validation and the canonical
// message both call this, so they agree on which hash counts.
std::string releaseManifestSHA256(const ReleaseManifest& m) {
  std::string deb = manifestTrim(m.Deb.SHA256);
  return deb.empty() ? manifestTrim(m.SHA256) : deb;
}

// Reports the first rule that fails, in the order written. Text is trimmed before each test, so a
// field holding only spaces counts as missing.
platform::Status ValidateReleaseManifestShape(const ReleaseManifest& m) {
  auto broken = [](const char* text) { return fail(ErrorCode::InvalidArgument, text); };
  if (manifestTrim(m.Schema) != "orvek.relay.release.v1") return broken("release manifest schema is not supported");
  if (manifestTrim(m.Service) != "relay") return broken("release manifest service must be relay");
  if (manifestTrim(m.Channel).empty()) return broken("release manifest channel is required");
  if (manifestTrim(m.Version).empty()) return broken("release manifest version is required");
  if (manifestTrim(m.Commit).empty()) return broken("release manifest commit is required");
  if (releaseManifestSHA256(m).empty()) return broken("release manifest deb sha256 is required");
  // Either location is enough; both are refused only when both are blank.
  if (manifestTrim(m.Deb.URL).empty() && manifestTrim(m.Deb.Path).empty())
    return broken("release manifest deb url or path is required");
  if (manifestTrim(m.ProtocolVersion).empty()) return broken("release manifest protocol_version is required");
  if (manifestTrim(m.SchemaVersion).empty()) return broken("release manifest schema_version is required");
  if (manifestTrim(m.MigrationMode).empty()) return broken("release manifest migration_mode is required");
  // A blank not_before is allowed, but a non-blank one must parse as RFC 3339, and the parser's
  // own error is passed on.
  if (const std::string nb = manifestTrim(m.NotBefore); !nb.empty()) {
    if (auto t = parseRFC3339(nb); !t) return std::unexpected(t.error());
  }
  // Zero is a valid window; only negative values are refused.
  if (m.RolloutWindowSec < 0) return broken("release manifest rollout_window_sec must be non-negative");
  return {};
}

// Produces the exact text whose digest is signed, such as
// "OrvekRelayReleaseV1|service=relay|channel=stable|version=1.2|...". Changing a label, the order
// or the formatting changes the digest, so signatures made over the earlier text stop verifying.
// Because values are trimmed, " 1.2 " and "1.2" give the same message.
std::string CanonicalReleaseManifestMessage(const ReleaseManifest& m) {
  std::string s = "OrvekRelayReleaseV1|service=" + manifestTrim(m.Service);
  s += "|channel=" + manifestTrim(m.Channel);
  s += "|version=" + manifestTrim(m.Version);
  s += "|commit=" + manifestTrim(m.Commit);
  s += "|deb_path=" + manifestTrim(m.Deb.Path);
  s += "|deb_url=" + manifestTrim(m.Deb.URL);
  // Takes the effective hash, so a manifest with only the top-level sha256 yields the same segment
  // as one carrying that value under deb.
  s += "|deb_sha256=" + releaseManifestSHA256(m);
  s += "|protocol_version=" + manifestTrim(m.ProtocolVersion);
  s += "|crypto_profile=" + manifestTrim(m.CryptoProfile);
  s += "|min_supported_peer_version=" + manifestTrim(m.MinSupportedPeerVersion);
  s += "|schema_version=" + manifestTrim(m.SchemaVersion);
  s += "|migration_mode=" + manifestTrim(m.MigrationMode);
  s += "|not_before=" + manifestTrim(m.NotBefore);
  s += "|rollout_window_sec=" + std::to_string(m.RolloutWindowSec);
  s += std::string("|requires_coordinated_restart=") + (m.RequiresCoordinatedRestart ? "true" : "false");
  s += std::string("|security_hotfix=") + (m.SecurityHotfix ? "true" : "false");
  return s;
}

// Succeeds as soon as one owner key accepts the signature. The shape, the signature's presence and
// encoding, and a non-empty key list are all checked before any key is tried.
platform::Status VerifyReleaseManifest(const platform::Context& ctx, const std::vector<std::string>& ownerKeys,
                                       const std::string& lattixPath, const ReleaseManifest& m) {
  if (auto st = ValidateReleaseManifestShape(m); !st) return st;
  const std::string sig = manifestTrim(m.Signature);
  if (sig.empty()) return fail(ErrorCode::InvalidArgument, "release manifest signature is required");
  if (ownerKeys.empty()) return fail(ErrorCode::InvalidArgument, "release manifest owner key list is empty");
  if (!traffic::decodeMLDSATransport(sig))
    return fail(ErrorCode::InvalidArgument, "release manifest signature is not valid ML-DSA transport");
  const auto digest = platform::crypto::sha3_256(CanonicalReleaseManifestMessage(m));
  // What gets verified is the raw digest bytes, not their hex form. The view points into digest,
  // which must stay alive through the loop.
  const std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  for (const auto& key : ownerKeys) {
    // A key that does not decode is skipped, so one malformed entry does not block the others. If
    // every key is skipped, the result is the same "signature is invalid" error as for a mismatch.
    if (!traffic::decodeMLDSATransport(key)) continue;
    auto ok = verifyOneMLDSA65(ctx, lattixPath, message, sig, key);
    // An error from the verification step itself ends the search at once; only a clean "no match"
    // moves on to the next key.
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return {};
  }
  return fail(ErrorCode::InvalidArgument, "release manifest signature is invalid");
}

// Removes whitespace anywhere in the text, lowercases the rest and drops one leading "0x". For
// example, "0X0A ff" becomes "0aff". The result is non-empty, even-length lowercase hex, but the
// seed's length is not checked here.
platform::Result<std::string> normalizeManifestSigningSeed(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Runs after lowercasing, so "0X" is matched too, and before the length check, so "0x" alone
  // counts as empty.
  if (s.starts_with("0x")) s.erase(0, 2);
  if (s.empty()) return fail(ErrorCode::InvalidArgument, "manifest signing seed is empty");
  if (s.size() % 2 != 0) return fail(ErrorCode::InvalidArgument, "manifest signing seed must be even-length hex");
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return fail(ErrorCode::InvalidArgument, "manifest signing seed must be hex");
  }
  return s;
}

// Accepts three file forms, tried in order: a JSON object holding the seed, hex text, and any
// other text, which is hex-encoded byte by byte.
platform::Result<std::string> readManifestSigningSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(ErrorCode::Io, "read manifest signing seed: open " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string raw = buf.str();
  const std::string trimmed = manifestTrim(raw);
  if (trimmed.empty()) return fail(ErrorCode::InvalidArgument, "manifest signing seed is empty");
  // The object test matters because a hex seed made only of digits can also parse as a JSON
  // number; such content must fall through to the hex path.
  if (auto doc = json::parse(raw); doc && doc->is_object()) {
    for (const char* key : {"seed_hex", "seed", "private_seed_hex", "signing_seed_hex", "manifest_signing_seed_hex"}) {
      const json::Json* v = doc->find(key);
      // Keys are tried in list order, and blank or non-string values are passed over. The first
      // usable string decides the outcome: if it is not valid hex, that error is returned without
      // trying later keys.
      if (v && v->is_string() && !frame::trimSpace(v->as_string()).empty())
        return normalizeManifestSigningSeed(v->as_string());
    }
    return fail(ErrorCode::InvalidArgument, "manifest signing seed JSON does not contain seed_hex");
  }
  if (auto hex = normalizeManifestSigningSeed(trimmed)) return hex;
  // Text that is not even-length hex is taken as the seed bytes themselves, without surrounding
  // whitespace: "seed!" becomes "7365656421". Text that happens to be valid hex, such as "cafe",
  // never gets here and is kept as hex.
  return platform::crypto::hexEncode(std::string_view(trimmed));
}

// Expects digest as raw bytes, since it is hex-encoded here for the tool. For
// VerifyReleaseManifest to accept the result, it must be the SHA3-256 of the canonical message.
platform::Result<std::string> signManifestWithSeed(const platform::Context& ctx, const std::string& lattixPath,
                                                   std::string_view digest, const std::string& seedHex) {
  if (frame::trimSpace(lattixPath).empty()) return fail(ErrorCode::InvalidArgument, "pq cli path is required");
  // Bounds the child process to ten seconds, within the caller's context.
  const auto limited = ctx.with_timeout(std::chrono::seconds(10));
  auto run = traffic::runChildProcess(limited, lattixPath,
                                      {"mldsa-sign-from-seed", platform::crypto::hexEncode(digest), "-"},
                                      seedHex + "\n");
  if (!run) return std::unexpected(run.error());
  if (!run->Succeeded) {
    // Picks the most specific explanation available: the tool's stderr, then the recorded process
    // failure, then the exit text.
    const std::string err = manifestTrim(run->Stderr);
    if (!err.empty()) return fail(ErrorCode::Unavailable, err);
    if (run->Failure) return std::unexpected(*run->Failure);
    return fail(ErrorCode::Unavailable, run->ExitText);
  }
  auto doc = json::parse(run->Stdout);
  // A successful exit is not enough; the output must also be a JSON object with a non-blank
  // signature_hex string.
  if (!doc || !doc->is_object())
    return fail(ErrorCode::Parse, "decode pq cli signature response: " +
                                      (doc ? std::string("not a JSON object") : doc.error().message()));
  const json::Json* sig = doc->find("signature_hex");
  if (!sig || !sig->is_string() || frame::trimSpace(sig->as_string()).empty())
    return fail(ErrorCode::Parse, "pq cli signature response does not contain signature_hex");
  return manifestTrim(sig->as_string());
}

}  // namespace meshd::release
