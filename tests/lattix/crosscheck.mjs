// Cross-check of lattix against an independent implementation, @noble/post-quantum: keys, deterministic
// signatures, encapsulations and shared secrets must be byte-identical, each side must accept what the
// other made, and both must refuse the same altered inputs.
//
//   node crosscheck.mjs <path to lattix> [node_modules folder]
//
// ES modules ignore NODE_PATH, so the folder holding @noble/post-quantum is an argument (default: the
// tools/node/node_modules that scripts/bootstrap fills).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [lattix, modulesArg] = process.argv.slice(2);
if (!lattix) {
  console.error('usage: node crosscheck.mjs <lattix> [node_modules]');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(modulesArg ?? join(here, '..', '..', 'tools', 'node', 'node_modules'));
const load = (file) => import(pathToFileURL(join(modules, '@noble', 'post-quantum', file)).href);
const { ml_dsa65 } = await load('ml-dsa.js');
const { ml_kem768 } = await load('ml-kem.js');

const hex = (u8) => Buffer.from(u8).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const flip = (u8, i) => {
  const out = Uint8Array.from(u8);
  out[i] ^= 0x01;
  return out;
};
// Reproducible pseudo-random bytes, so a failure can be replayed.
const derive = (label, n) => {
  const out = new Uint8Array(n);
  for (let off = 0, ctr = 0; off < n; off += 32, ctr++) {
    const h = createHash('sha256').update(`${label}/${ctr}`).digest();
    out.set(h.subarray(0, Math.min(32, n - off)), off);
  }
  return out;
};
// Equal hex texts, reported by the first differing byte rather than by two pages of digits.
const sameHex = (actual, expected, what) => {
  if (actual === expected) return;
  let i = 0;
  while (i < actual.length && actual[i] === expected[i]) i++;
  assert.fail(`${what}: differs at byte ${i >> 1} (lengths ${actual.length / 2} and ${expected.length / 2})`);
};
const fill = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i));

function run(args, input) {
  const r = spawnSync(lattix, args, { input, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr };
}

function lattixJSON(...args) {
  const r = run(args);
  assert.equal(r.status, 0, `lattix ${args[0]} exited ${r.status}: ${r.err}`);
  assert.equal(r.err, '');
  assert.ok(r.out.endsWith('\n'));
  return JSON.parse(r.out);
}

function nobleVerify(sig, msg, pk) {
  try {
    return ml_dsa65.verify(sig, msg, pk);
  } catch {
    return false; // a malformed input is a refusal too
  }
}

const counts = { keys: 0, signatures: 0, verifications: 0, encapsulations: 0, decapsulations: 0 };

// ---- ML-DSA-65 ----------------------------------------------------------------------------------------
const dsaSeeds = [
  new Uint8Array(32),
  fill(32, (i) => i),
  fill(32, () => 0xff),
  derive('mldsa-seed-a', 32),
  derive('mldsa-seed-b', 32),
];
const messages = [
  new Uint8Array(0),
  new Uint8Array([0]),
  new TextEncoder().encode('abc'),
  derive('message-1k', 1000),
  derive('message-20k', 20000),
];

const batchItems = []; // every verification, with noble's verdict, replayed through both batch modes
for (const seed of dsaSeeds) {
  const noble = ml_dsa65.keygen(seed);
  const pkHex = lattixJSON('mldsa-public-key-from-seed', hex(seed)).public_key_hex;
  sameHex(pkHex, hex(noble.publicKey), `ML-DSA-65 public key of seed ${hex(seed)}`);
  counts.keys++;

  for (const msg of messages) {
    const lattixSig = bytes(lattixJSON('mldsa-sign-from-seed', hex(msg), hex(seed)).signature_hex);
    const nobleSig = ml_dsa65.sign(msg, noble.secretKey, { extraEntropy: false });
    sameHex(hex(lattixSig), hex(nobleSig), `signature of a ${msg.length}-byte message, seed ${hex(seed)}`);
    assert.equal(lattixSig.length, 3309);
    counts.signatures++;

    // Each side accepts the other's signature.
    assert.equal(nobleVerify(lattixSig, msg, noble.publicKey), true);
    assert.deepEqual(lattixJSON('mldsa-verify', hex(msg), hex(nobleSig), pkHex), { ok: true });
    counts.verifications += 2;

    const otherMsg = msg.length === 0 ? new Uint8Array([0]) : flip(msg, msg.length - 1);
    const cases = [
      { m: msg, s: lattixSig, p: noble.publicKey },
      { m: otherMsg, s: lattixSig, p: noble.publicKey },
      { m: msg, s: flip(lattixSig, 0), p: noble.publicKey },
      { m: msg, s: flip(lattixSig, 1700), p: noble.publicKey },
      { m: msg, s: flip(lattixSig, 3308), p: noble.publicKey },
      { m: msg, s: lattixSig, p: flip(noble.publicKey, 40) },
      { m: msg, s: lattixSig.subarray(0, 3308), p: noble.publicKey },
    ];
    for (const c of cases) {
      const expected = nobleVerify(c.s, c.m, c.p);
      batchItems.push({ item: { m: hex(c.m), s: hex(c.s), p: hex(c.p) }, ok: expected });
    }
    // Only the unaltered triple verifies, in noble as in lattix (below, through the batch modes).
    assert.deepEqual(
      batchItems.slice(-cases.length).map((b) => b.ok),
      [true, false, false, false, false, false, false],
    );
    // One altered message through the single-shot command as well.
    assert.deepEqual(lattixJSON('mldsa-verify', hex(otherMsg), hex(nobleSig), pkHex), { ok: false });
  }
}

// The standard-input batch and the daemon give noble's verdict for every item, in order.
{
  const expected = batchItems.map((b) => ({ ok: b.ok }));
  const r = run(['mldsa-verify-batch'], JSON.stringify(batchItems.map((b) => b.item)));
  assert.equal(r.status, 0, r.err);
  assert.deepEqual(JSON.parse(r.out), { results: expected });

  const lines = batchItems.map((b) => JSON.stringify({ op: 'mldsa-verify', ...b.item }));
  lines.push(JSON.stringify({ op: 'mldsa-verify-batch', items: batchItems.map((b) => b.item) }));
  lines.push('{"op":"shutdown"}');
  const d = run(['daemon-jsonl'], lines.join('\n') + '\n');
  assert.equal(d.status, 0, d.err);
  const replies = d.out.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.equal(replies.length, lines.length);
  assert.deepEqual(replies.slice(0, batchItems.length), expected);
  assert.deepEqual(replies[batchItems.length], { results: expected });
  assert.deepEqual(replies[batchItems.length + 1], { ok: true });
  counts.verifications += 3 * batchItems.length;
}

// ---- ML-KEM-768 ---------------------------------------------------------------------------------------
const kemSeeds = [new Uint8Array(64), fill(64, (i) => i), derive('mlkem-seed-a', 64), derive('mlkem-seed-b', 64)];
const encapsSeeds = [new Uint8Array(32), fill(32, (i) => 255 - i), derive('mlkem-m', 32)];

const kemKeys = kemSeeds.map((seed) => {
  const noble = ml_kem768.keygen(seed);
  const pkHex = lattixJSON('mlkem-public-key-from-seed', hex(seed)).public_key_hex;
  sameHex(pkHex, hex(noble.publicKey), `ML-KEM-768 public key of seed ${hex(seed)}`);
  counts.keys++;
  return { seed, noble, pkHex };
});

const decapsLattix = (ct, seed) => lattixJSON('mlkem-decaps-from-seed', hex(ct), hex(seed)).shared_secret_hex;

for (const [k, key] of kemKeys.entries()) {
  const other = kemKeys[(k + 1) % kemKeys.length];
  for (const m of encapsSeeds) {
    const l = lattixJSON('mlkem-encaps-from-seed', key.pkHex, hex(m));
    assert.deepEqual(Object.keys(l), ['ciphertext_hex', 'seed_hex', 'shared_secret_hex']);
    assert.equal(l.seed_hex, hex(m));
    const n = ml_kem768.encapsulate(key.noble.publicKey, m);
    sameHex(l.ciphertext_hex, hex(n.cipherText), `ciphertext for m ${hex(m)}`);
    sameHex(l.shared_secret_hex, hex(n.sharedSecret), `shared secret for m ${hex(m)}`);
    counts.encapsulations++;

    // Each side decapsulates the other's ciphertext.
    assert.equal(decapsLattix(n.cipherText, key.seed), hex(n.sharedSecret));
    assert.equal(hex(ml_kem768.decapsulate(bytes(l.ciphertext_hex), key.noble.secretKey)), l.shared_secret_hex);
    counts.decapsulations += 2;

    // An altered ciphertext and one made for another key: both sides give the same implicit-rejection
    // secret, which is not the sender's.
    for (const [ct, holder] of [
      [flip(n.cipherText, 0), key],
      [flip(n.cipherText, 1087), key],
      [n.cipherText, other],
    ]) {
      const lattixSecret = decapsLattix(ct, holder.seed);
      assert.equal(lattixSecret, hex(ml_kem768.decapsulate(ct, holder.noble.secretKey)), 'implicit rejection');
      assert.notEqual(lattixSecret, hex(n.sharedSecret));
      counts.decapsulations += 2;
    }
  }
}

// An encapsulation key with a coefficient of 4095 fails the FIPS 203 modulus check on both sides.
{
  const bad = Uint8Array.from(kemKeys[0].noble.publicKey);
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  const r = run(['mlkem-encaps-from-seed', hex(bad), hex(encapsSeeds[0])]);
  assert.equal(r.status, 1);
  assert.equal(r.out, '');
  assert.match(r.err, /^mlkem encaps failed with rc=-?\d+\n$/);
  assert.throws(() => ml_kem768.encapsulate(bad, encapsSeeds[0]));
}

console.log(
  `lattix cross-check passed: ${counts.keys} key pairs, ${counts.signatures} signatures, ` +
    `${counts.verifications} verifications, ${counts.encapsulations} encapsulations, ` +
    `${counts.decapsulations} decapsulations agree with @noble/post-quantum`,
);
