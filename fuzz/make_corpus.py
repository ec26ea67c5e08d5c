#!/usr/bin/env python3
"""Writes the seed corpus of each harness (fuzz/corpus/<harness>/) from inputs
the unit tests use. Harnesses that read their input through FuzzedDataProvider
get seeds laid out the way it reads them: texts from the front, numbers and
flags from the back."""
import hashlib
import os
import shutil

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Layout:
    """Bytes that FuzzedDataProvider hands back as the values put in, in order."""

    def __init__(self):
        self.front = bytearray()
        self.back = []  # in the order the harness consumes them

    def text(self, s, max_len):
        b = s.encode() if isinstance(s, str) else bytes(s)
        assert len(b) < max_len
        self.front += b.replace(b"\\", b"\\\\") + b"\\ "  # a backslash and another byte end the text
        return self

    def rest(self, s):
        self.front += s.encode() if isinstance(s, str) else bytes(s)
        return self

    def int_in(self, lo, hi, v):
        rng, k = hi - lo, 0
        while k < 8 and (rng >> (8 * k)) > 0:
            k += 1
        off = v - lo
        for i in reversed(range(k)):
            self.back.append((off >> (8 * i)) & 0xFF)
        return self

    def flag(self, b):
        self.back.append(1 if b else 0)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(harness, seeds):
    d = os.path.join(ROOT, harness)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for s in seeds:
        b = s.bytes() if isinstance(s, Layout) else (s.encode() if isinstance(s, str) else s)
        with open(os.path.join(d, hashlib.sha1(b).hexdigest()[:16]), "wb") as f:
            f.write(b)


JSON_TEXTS = [
    "1.50", "1e3", "2E5", "1E+2", "-1.0e-7", "-0.0", "-0", "123456789012345678901234567890",
    "-9223372036854775809", "18446744073709551616",
    ' {"b":[1,{"x":null,"y":[]}],"a":"t\\n\\u0041\\/\\u00e9\\ud83d\\ude00","c":true,"d":false,"e":{}} ',
    '{"a":1,"a":2}', '{"a":{"x":1},"b":0,"a":[2]}', '{"o":{"k":"first","k":"second"},"k":1}',
    "\xef\xbb\xbf[1]", "{} x", "0123", "-01", "1e400", '"\\ud800"', '["\\u2028<&>"]', "[[[[[[]]]]]]",
    '{"amount":"1.5","microtimestamputc":1760000000000000}',
]

AMOUNTS = [
    "1", "0", "0.000000001", "00012.5", " 2.25 ", "1.0000000000", "1.000000001000",
    "123456789012345678901234567890.123456789", "0000", "08", "1.0000000001", "-1", "-0", "1e9", "+1",
    ".5", "5.", "1.2.3", "1 000", "1,5", "", "abc", "0x10", "\u0661", "-0.5", ".", "1.2345678919", "1.a",
    "1500000000", "-1", "007.5", "-0.0", "1.1234567891", " 42 ", "4.2", "0.00000001", "0.000000005",
    "network_config_required", "+5", "0.128256510", "\u00a01\u3000",
]

ROUTER_PATHS = [
    "/", "/a", "/a/", "/wallet/balance", "/peer/", "/.a", "/..a", "/a/.../b", "/a?b=../c", "/%2f",
    "/a%2f..%2fb", "/%2e%2e%2e", "/%2", "/%2e", "/a/%2E%2E/b", "/.%2e/", "//wallet//balance", "/wallet",
    "/docs", "/docs/./", "/internal/drain/", "/wallet/abc/transactions", "/block/validate", "/batch",
    "/../..", "/a/b/../../..",
]

TARGETS = [
    "/", "/wallet/a%20b?x=1&y", "/a?", "/a?b?c", "*", "http://example.test/p/q?z=9", "http://example.test",
    "/bad%zz", "relative/path", "/x?a=1&b&a=2", "/q?q=x+y%21&k%20ey=v=w&bad=%zz&ok=1",
]


def http_seeds():
    # mode, header limit flag, body limit flag and cut count are read from the back.
    wires = [
        "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n",
        "POST /wallet/transfer HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
        'Content-Length: 13\r\n\r\n{"amount":"1"}',
        "POST /batch HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET /a%20b?x=1 HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n\r\n",
        "HEAD http://example.test/p?q HTTP/1.1\r\nx-trace-id: t\r\nX-Trace-Id: u\r\n\r\n",
        "GET * HTTP/1.1\r\nConnection: close, Upgrade\r\n\r\n",
    ]
    seeds = []
    for w in wires:
        l = Layout().rest(w)
        l.back = [0, 1, 1, 0]  # mode 0, 8 KiB headers, 64 KiB body, no cuts
        seeds.append(l)
    l = Layout()
    l.back = [1]  # header operations
    l.front += b"\x00Content-Type\\ text/plain\\ "
    seeds.append(l)
    for t in TARGETS:
        l = Layout().text(t, 512).rest("a=1&b=%20")
        l.back = [2]
        seeds.append(l)
    return seeds


def mode_then(mode, hi, rest):
    l = Layout().rest(rest)
    l.back = [mode]
    assert hi < 256
    return l


def peer_seed(method_post, target, ts, nonce, sig, peer, body):
    l = Layout()
    l.flag(method_post)
    l.text(target, 64)
    # id headers: only X-Orvek-Peer-Id, not blank
    l.flag(True).flag(False).text(peer, 40).flag(False).flag(False)
    for v in (ts, nonce, sig):
        l.flag(True).int_in(0, 3, 0).text(v, 80)
    l.flag(False).flag(False).flag(False)  # no Host, X-Forwarded-Host, X-Forwarded-Proto
    l.flag(True)  # this node has its own peer id
    l.rest(body)
    return l


def main():
    write("json_reader_writer", JSON_TEXTS)
    write("canonical", [Layout().flag(True).text("batch", 12).rest(t) for t in JSON_TEXTS]
          + [Layout().flag(False).text("trace", 12).rest(bytes(range(64)))])
    write("amounts", AMOUNTS)
    b64 = ["AQID", "AQIDBA", "AQIDBAU", "AQ", "AR", "A", "AQID\r\nBA", "AQ==", "+/", "", "-_-_",
           "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234-"]
    write("base64url_wallet_id", [mode_then(0, 3, t) for t in b64]
          + [mode_then(1, 3, bytes(range(40))), mode_then(2, 3, b"\x01\xff\xff")]
          + [mode_then(3, 3, bytes(range(256)) * 8)])
    write("router_path", [Layout().rest(p).int_in(0, 4, i % 5) for i, p in enumerate(ROUTER_PATHS)])
    write("http_request", http_seeds())
    nonce = "0123456789abcdef0123456789abcdef"
    write("peer_proof", [
        peer_seed(True, "/network/config/vote", "1760000000", nonce, "ab" * 30, "5d41402abc4b2a76b9719d911017c592",
                  '{"config_epoch":2,"vote":"approve"}'),
        peer_seed(True, "/peer/ping", " 1760000030 ", nonce.upper(), "zz", "peer-b", ""),
        peer_seed(False, "/sync/events?after=1", "17600000000", nonce, "0a", " peer-c ", ""),
    ])
    item = '{"m":"00ff","s":"0123456789abcdef0123","p":"ABCDEF0123456789abcd"}'
    write("lattix_line", [
        '{"op":"mldsa-verify-batch","items":[]}',
        '{"op":"mldsa-verify-batch","items":[' + item + "]}",
        '{"items":[' + item + '],"op":"mldsa-verify-batch"}',
        ' \t{ "op" : "mldsa-verify-batch" ,\r\n"items" : [ ' + item + " , " + item + " ] } \r",
        '{"op":"mldsa-verify-batch","items":[{"m":"a","m":"b","s":"","p":""}]}',
        '{"op":"ping"}', "[" + item + "," + item + "]", " [ ] \n", '{"op":"mldsa-verify","m":"","s":"","p":""}',
    ])
    payloads = [
        '{"target_wallet_id":"x","from_wallet_id":"y"}', '{"signature":"+","amount":"abc"}',
        '{"signature":"+","amount_units":"0"}', '{"delegate_pubkey":"+","signature":"="}',
        '{"memo":"|","amount":"x","blocks_count":99,"sign":"+","nonce_id":"x"}',
        '{"block_id":"blk-1","nonce_id":"nonce-1","signature":"abc"}', '{"commit_hash":"x","block_ids":["x"]}',
        '{"items":[{"block_id":"blk1"},{"block_id":"x"}]}', '{"items":["text",{"nonce_id":"x"}]}',
        '{"items":[{"memo":"a|b"}]}', '{"transfers":[{"sender":"x"}]}',
        '{"sender":"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345","amount":"1,5","microtimestamputc":1759999995000000}',
        '{"microtimestamputc":null,"microtimestamp_utc":"1"}', '{"blocks_count":"0","amount_units":"10"}',
        '{"a":1} trailing', '[1]', "null", "",
    ]
    write("early_reject", [Layout().int_in(1, 256, 256).rest(p) for p in payloads]
          + [Layout().int_in(1, 256, 8).rest(payloads[0])])


if __name__ == "__main__":
    main()
