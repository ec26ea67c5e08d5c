// Runs the built lattix program and checks its outputs, messages and exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/qor_pq_bridge.h"

// Spawns the lattix executable as a child process, feeds its standard input, and compares its
// output, messages and exit status with fixed text or with values computed in process through the
// bridge. One-shot tests go through run(), where the Child constructor makes the pipes and starts
// the program, and finish() writes the input, collects both outputs, reaps the process and returns
// an Outcome. The flush test instead alternates write_all() and read_line() on a live daemon
// before calling finish(). Two daemon tests list their lines as Exchange pairs, which
// expect_replies() matches in order against the output lines. The environ pointer is handed to
// posix_spawn, so the program inherits the test's environment.
extern char** environ;

namespace lattix {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Guards against a hang only (a daemon that never answers); no test measures speed.
constexpr int kHangGuardMs = 60'000;

// When no child could be started, status keeps its -1, because wait() returns early. No exit
// status the tests expect equals -1, so such a run also fails its status checks.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A lattix child with its three standard streams on pipes (or stdout on a given file).
class Child {
 public:
  // With stdout_file set, the pipe made for standard output is still created but gets no writer in
  // the child. Once the parent closes its copy of the write end, finish() sees end of output on it
  // immediately.
  explicit Child(const std::vector<std::string>& args, const char* stdout_file = nullptr) {
    // Writes to a child that has already exited must come back as EPIPE, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies at 0, 1 and 2 stay
    // open. Without it the child would inherit the write end of its own standard input and would
    // not see end of input when the parent closes its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (stdout_file != nullptr) {
      // Opened without O_CREAT, so the file must already exist; the mode argument of 0 has no
      // effect then.
      posix_spawn_file_actions_addopen(&actions, 1, stdout_file, O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child gets the default SIGPIPE back, as it would from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An ignored signal stays ignored across exec, so the SIG_IGN set above would be inherited.
    // The signal set takes effect only with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    // posix_spawn wants writable char pointers ending in a null pointer. The strings are copied
    // here, and argv points into these copies, so argv_store must not change between filling argv
    // and the spawn call.
    std::vector<std::string> argv_store{LATTIX_BINARY_PATH};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, LATTIX_BINARY_PATH, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // By now the parent has closed the child's ends of the pipes. If it still held out[1] or
    // err[1], the reads in finish() would not reach end of output after the child exits.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // posix_spawn returns the error number instead of setting errno, so rc goes to strerror.
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      // A failed spawn leaves the pid unspecified; -1 keeps wait() and the destructor from acting
      // on it.
      pid_ = -1;
    }
  }

  // A child that finish() has not reaped is killed and then waited for, so it does not linger as a
  // zombie. After finish(), pid_ is -1, which prevents a signal to a process id the system may
  // have reused.
  ~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Writes all of `input` (then closes stdin when asked) while draining both outputs, then waits.
  Outcome finish(std::string_view input, bool close_input = true) {
    size_t written = 0;
    // Empty input adds no stdin entry to the poll set below, so the close after the last byte
    // would not be reached. Closing here gives the child its end of input.
    if (input.empty() && close_input) close_fd(in_);
    // Runs until both outputs have reached end of file. Watching both in one loop keeps a child
    // that fills one pipe from stalling while the parent waits on the other.
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[3];
      nfds_t n = 0;
      // Standard input is polled only while bytes remain. A pipe with room counts as ready, so
      // keeping it in the set after the last byte would make the loop spin.
      if (in_ >= 0 && written < input.size()) fds[n++] = {in_, POLLOUT, 0};
      if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
      if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
      // The limit applies to each poll call and not to the whole run, so any activity starts it
      // again. A timeout gives 0 and an error -1; both end the loop.
      const int ready = ::poll(fds, n, kHangGuardMs);
      if (ready <= 0) {
        ADD_FAILURE() << "lattix did not finish";
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // The test is for any event, not just POLLIN, because a closed pipe may report POLLHUP
        // alone. The read below then returns 0 and the descriptor is dropped.
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_) {
          const ssize_t w = ::write(in_, input.data() + written, input.size() - written);
          if (w < 0) {
            close_fd(in_);  // the child stopped reading (e.g. after shutdown)
          } else {
            // A write may take part of the data, so the offset advances by what was accepted and
            // the next round sends the rest.
            written += static_cast<size_t>(w);
            if (written == input.size() && close_input) close_fd(in_);
          }
        } else {
          std::string& sink = fds[i].fd == out_ ? outcome_.out : outcome_.err;
          char buf[65536];
          const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
          // Zero means end of output; a read error is treated the same way, so the loop still
          // ends.
          if (r <= 0) {
            // The conditional expression yields the member itself, so close_fd() sets out_ or err_
            // to -1. The loop condition and the next poll set depend on that.
            close_fd(fds[i].fd == out_ ? out_ : err_);
          } else {
            sink.append(buf, static_cast<size_t>(r));
          }
        }
      }
    }
    // Input may still be open here, when close_input is false or the loop broke off. Closing it
    // before waiting lets a child that is still reading see end of input.
    close_fd(in_);
    wait();
    // Holds what this loop read. Lines already taken by read_line(), and bytes it left in
    // pending_, are not part of outcome_.out.
    return outcome_;
  }

  // Loops because one write may accept part of the text. ASSERT_GT leaves this function and not
  // the calling test, which goes on after the recorded failure. Neither output is drained here, so
  // it suits short requests whose replies are read in between.
  void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t w = ::write(in_, text.data(), text.size());
      ASSERT_GT(w, 0) << std::strerror(errno);
      text.remove_prefix(static_cast<size_t>(w));
    }
  }

  // One reply line from a daemon, without its "\n"; nullopt at end of output.
  std::optional<std::string> read_line() {
    for (;;) {
      // Looks at buffered text before reading, since one read can bring several lines. After
      // receiving "a\nb", the call returns "a" and keeps "b" for the next one.
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, kHangGuardMs) <= 0) {
        ADD_FAILURE() << "no reply line from the daemon";
        return std::nullopt;
      }
      char buf[65536];
      const ssize_t r = ::read(out_, buf, sizeof buf);
      // End of output or a read error gives nullopt. Text without a final newline stays in
      // pending_ and is not returned as a line.
      if (r <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(r));
    }
  }

  // Signals end of input to a running daemon while its outputs stay open, so read_line() can still
  // be used afterwards.
  void close_input() { close_fd(in_); }

 private:
  // Takes the descriptor by reference and marks it -1, so closing the same member again does
  // nothing. finish() relies on this after close_input() or an earlier close in its own loop.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void wait() {
    if (pid_ <= 0) return;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    // Without options, waitpid reports a child that exited or was killed by a signal, so the
    // second branch is a signal death. SIGKILL, number 9, gives 137, the value a shell would show.
    outcome_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Above zero while there is a child to reap; -1 before a successful spawn and after wait().
  pid_t pid_ = -1;
  // The parent's ends of the three pipes, with -1 for closed or not opened.
  int in_ = -1, out_ = -1, err_ = -1;
  // Bytes read from the child's standard output that read_line() has not yet returned.
  std::string pending_;
  Outcome outcome_;
};

// With the default empty input the program sees end of input at once.
Outcome run(const std::vector<std::string>& args, std::string_view input = {}) {
  return Child(args).finish(input);
}

// Writes the high four bits first, in lowercase: byte 0xAB becomes "ab". The program's hex output
// is compared with this text exactly, so the case matters.
std::string hexText(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

std::string upper(std::string s) {
  // Goes through unsigned char because toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Repeatable test data. Values wrap modulo 256: with start 7 the bytes are 7, 20, 33 and so on,
// and byte 20 is 267 - 256 = 11. As 13 is odd, 256 consecutive bytes are all different.
Bytes bytePattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 13);
  return b;
}

// Keys and signatures made in process through the bridge, to compare with what the program prints.
struct Signer {
  // The seed is fixed, so every Signer holds the same key pair, and the tests can pass this seed
  // to the program and expect the same key back.
  Bytes seed = bytePattern(32, 7);
  Bytes pk = Bytes(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  Bytes sk = Bytes(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  // Members are initialised before this body runs, so the bridge writes into buffers that already
  // have their full size.
  Signer() { EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0); }
  Bytes sign(const Bytes& msg) const {
    Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = 0;
    // Deterministic signing makes the signature a function of key and message alone, which is what
    // lets a test compare the program's signature byte for byte. An empty message is passed as a
    // null pointer with length 0.
    EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(msg.empty() ? nullptr : msg.data(), msg.size(), sk.data(),
                                                sig.data(), &len),
              0);
    return sig;
  }
};

// Works on a copy, so the caller's bytes stay intact. The index must be below b.size(), as it is
// not checked.
Bytes flip(Bytes b, size_t i) {
  b[i] ^= 0x01;
  return b;
}

// The common form of a refused run: status 1, nothing on standard output, and exactly one message
// with its newline on standard error. The last argument just labels a failed check.
void expect_failure(const Outcome& o, const std::string& message, const std::string& what) {
  EXPECT_EQ(o.status, 1) << what;
  EXPECT_EQ(o.out, "") << what;
  EXPECT_EQ(o.err, message + "\n") << what;
}

// Compared byte for byte with the program's output, so a change to the help text has to be made in
// both places. The three escaped bytes are the UTF-8 form of a long dash.
constexpr std::string_view kHelpText =
    "lattix \xE2\x80\x94 Orvek relay PQ helper\n\n"
    "Single-shot commands (one exec per call):\n"
    "  mldsa-public-key-from-seed <seed_hex>\n"
    "  mlkem-public-key-from-seed <seed_hex>\n"
    "  wallet-id-from-sign-public <public_key_hex>\n"
    "  group-id-from-sign-public <public_key_hex>\n"
    "  mldsa-sign-from-seed <message_hex> <seed_hex>   (seed_hex \"-\": read it from stdin)\n"
    "  mldsa-verify <message_hex> <signature_hex> <public_key_hex>\n"
    "  mlkem-encaps-from-seed <public_key_hex> <seed_hex>\n"
    "  mlkem-decaps-from-seed <ciphertext_hex> <seed_hex>\n"
    "  build-entry-signature-container <signature_hex> [algorithm_id_decimal]\n\n"
    "Batch / streaming commands (used by relay for low-latency hot path):\n"
    "  mldsa-verify-batch    JSON array on stdin: [{\"m\":\"hex\",\"s\":\"hex\",\"p\":\"hex\"}, ...]\n"
    "                        prints {\"results\":[{\"ok\":bool}, ...]}\n"
    "  daemon-jsonl          long-running: reads JSON lines on stdin, writes JSON lines on stdout\n"
    "                        ops: ping, mldsa-verify, mldsa-verify-batch, shutdown\n\n";

// Running without arguments counts as a request for help, and arguments after "help" are ignored.
// Help goes to standard output with status 0.
TEST(LattixCli, HelpText) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h"}, {"help", "mldsa-verify"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kHelpText);
    EXPECT_EQ(o.err, "");
  }
}

// Command names must match exactly, including case: a prefix such as "mldsa" and a longer name
// such as "mldsa-verify-batch2" are both refused. An empty argument is an unknown command, unlike
// no argument at all.
TEST(LattixCli, UnknownCommands) {
  for (const std::string name : {"HELP", "--HELP", "", "Mldsa-verify", "mldsa-verify-batch2", "mldsa"}) {
    expect_failure(run({name, "00"}), "unknown command: " + name, name);
  }
}

TEST(LattixCli, UsageLinesComeBeforeAnyDecoding) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Several cases combine a wrong argument count with malformed hex. For example, "mldsa-verify zz
  // zz" must give the usage line and not "invalid hex character", which shows that the count is
  // checked first.
  const Case cases[] = {
      {{"mldsa-public-key-from-seed"}, "usage: lattix mldsa-public-key-from-seed <seed_hex>"},
      {{"mldsa-public-key-from-seed", "zz", "zz"}, "usage: lattix mldsa-public-key-from-seed <seed_hex>"},
      {{"mlkem-public-key-from-seed"}, "usage: lattix mlkem-public-key-from-seed <seed_hex>"},
      {{"wallet-id-from-sign-public", "00", "00"},
       "usage: lattix wallet-id-from-sign-public <public_key_hex>"},
      {{"group-id-from-sign-public"}, "usage: lattix group-id-from-sign-public <public_key_hex>"},
      {{"mldsa-sign-from-seed", "00"}, "usage: lattix mldsa-sign-from-seed <message_hex> <seed_hex>"},
      {{"mldsa-verify", "zz", "zz"},
       "usage: lattix mldsa-verify <message_hex> <signature_hex> <public_key_hex>"},
      {{"mldsa-verify", "0x", "1", "2", "3"},
       "usage: lattix mldsa-verify <message_hex> <signature_hex> <public_key_hex>"},
      {{"mlkem-encaps-from-seed", "00", "00", "00"},
       "usage: lattix mlkem-encaps-from-seed <public_key_hex> <seed_hex>"},
      {{"mlkem-decaps-from-seed"}, "usage: lattix mlkem-decaps-from-seed <ciphertext_hex> <seed_hex>"},
      {{"build-entry-signature-container"},
       "usage: lattix build-entry-signature-container <signature_hex> [algorithm_id_decimal]"},
      {{"build-entry-signature-container", "zz", "x", "1"},
       "usage: lattix build-entry-signature-container <signature_hex> [algorithm_id_decimal]"},
  };
  for (const Case& c : cases) expect_failure(run(c.args), c.usage, c.args[0]);
}

TEST(LattixCli, HexAndLengthErrorsInArgumentOrder) {
  // 64 hex digits are 32 bytes: the right length for an ML-DSA seed, but half of an ML-KEM seed,
  // so the same text serves as valid and as wrong input.
  const std::string d64(64, 'a');
  const Signer signer;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Where two arguments are bad, the message belongs to the earlier one, and its length is checked
  // before the next is decoded: 32 bytes given as an ML-KEM public key are reported even though
  // the seed is "zz". The digit counts sit at the limits: 2368 digits are a full 1184-byte public
  // key, 2176 a full 1088-byte ciphertext, and 2174 one byte short. Spaces and "0x" prefixes are
  // invalid characters.
  const Case cases[] = {
      {{"mldsa-public-key-from-seed", "0x" + d64}, "invalid hex character"},
      {{"mldsa-public-key-from-seed", d64.substr(0, 63)}, "hex string must have even length"},
      {{"mldsa-public-key-from-seed", d64.substr(0, 62)}, "mldsa seed has unexpected byte length"},
      {{"mldsa-public-key-from-seed", " " + d64.substr(0, 63)}, "invalid hex character"},
      {{"mldsa-public-key-from-seed", d64.substr(0, 62) + "g0"}, "invalid hex character"},
      {{"mldsa-public-key-from-seed", "-" + d64.substr(0, 63)}, "invalid hex character"},
      {{"mldsa-public-key-from-seed", ""}, "mldsa seed has unexpected byte length"},
      {{"mlkem-public-key-from-seed", d64}, "mlkem seed has unexpected byte length"},
      {{"mldsa-sign-from-seed", "zz", "0"}, "invalid hex character"},
      {{"mldsa-sign-from-seed", "00", "0"}, "hex string must have even length"},
      {{"mldsa-sign-from-seed", "00", d64 + "00"}, "mldsa seed has unexpected byte length"},
      {{"mldsa-verify", "0", "zz", "zz"}, "hex string must have even length"},
      {{"mldsa-verify", "00", "z0", "0"}, "invalid hex character"},
      {{"mldsa-verify", "00", "00", hexText(signer.pk).substr(2)},
       "mldsa public key has unexpected byte length"},
      {{"mlkem-encaps-from-seed", d64, "zz"}, "mlkem public key has unexpected byte length"},
      {{"mlkem-encaps-from-seed", std::string(2368, '0'), d64.substr(2)},
       "mlkem encaps seed has unexpected byte length"},
      {{"mlkem-decaps-from-seed", std::string(2174, '0'), "zz"},
       "mlkem ciphertext has unexpected byte length"},
      {{"mlkem-decaps-from-seed", std::string(2176, '0'), d64}, "mlkem seed has unexpected byte length"},
      {{"wallet-id-from-sign-public", "abc"}, "hex string must have even length"},
      {{"group-id-from-sign-public", "0X"}, "invalid hex character"},
      {{"build-entry-signature-container", "0g"}, "invalid hex character"},
  };
  for (const Case& c : cases) expect_failure(run(c.args), c.message, c.args[0] + " " + c.message);
}

TEST(LattixCli, MldsaKeysSignaturesAndVerification) {
  const Signer signer;
  // Hex input is accepted in uppercase, while the printed key must be lowercase.
  const Outcome pk = run({"mldsa-public-key-from-seed", upper(hexText(signer.seed))});
  EXPECT_EQ(pk.status, 0);
  EXPECT_EQ(pk.err, "");
  EXPECT_EQ(pk.out, "{\"public_key_hex\":\"" + hexText(signer.pk) + "\"}\n");

  // Covers an empty message, which reaches the program as an empty argument, then a single byte
  // and a long message.
  for (const Bytes& msg : {Bytes{}, Bytes{0xAB}, bytePattern(3000, 1)}) {
    const Outcome sig = run({"mldsa-sign-from-seed", upper(hexText(msg)), hexText(signer.seed)});
    EXPECT_EQ(sig.status, 0);
    const std::string sig_hex = hexText(signer.sign(msg));
    EXPECT_EQ(sig.out, "{\"signature_hex\":\"" + sig_hex + "\"}\n");
    // Signing the same message given in lowercase must repeat the output exactly, so neither the
    // letter case of the input nor the run affects the signature.
    EXPECT_EQ(run({"mldsa-sign-from-seed", hexText(msg), hexText(signer.seed)}).out, sig.out);

    const Outcome ok = run({"mldsa-verify", hexText(msg), upper(sig_hex), upper(hexText(signer.pk))});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"ok\":true}\n");
  }

  // The seed may come on standard input instead of the command line.
  const Bytes stdinMsg = bytePattern(32, 9);
  const std::string viaArg = run({"mldsa-sign-from-seed", hexText(stdinMsg), hexText(signer.seed)}).out;
  // Unlike a seed given as an argument, one read from standard input may have whitespace around
  // it; the second form has a leading space, uppercase digits and a final newline.
  for (const std::string& input : {hexText(signer.seed), " " + upper(hexText(signer.seed)) + "\n"}) {
    const Outcome viaStdin = run({"mldsa-sign-from-seed", hexText(stdinMsg), "-"}, input);
    EXPECT_EQ(viaStdin.status, 0) << viaStdin.err;
    EXPECT_EQ(viaStdin.out, viaArg);
  }
  // "abcd" decodes to two bytes. The wording of the message is left open here; it just must not be
  // empty.
  const Outcome shortSeed = run({"mldsa-sign-from-seed", hexText(stdinMsg), "-"}, "abcd");
  EXPECT_EQ(shortSeed.status, 1);
  EXPECT_NE(shortSeed.err, "");

  const Bytes msg = bytePattern(40, 3);
  const Bytes sig = signer.sign(msg);
  struct Case {
    const char* name;
    Bytes msg, sig, pk;
  };
  // A signature that does not verify is an answer and not an error, so status is 0 and standard
  // error stays empty. That includes a signature of the wrong length, whereas a public key of the
  // wrong length is refused with status 1 in the test above.
  const Case rejected[] = {
      {"message", flip(msg, 39), sig, signer.pk},
      {"signature", msg, flip(sig, 2000), signer.pk},
      {"key", msg, sig, flip(signer.pk, 100)},
      {"empty signature", msg, {}, signer.pk},
      {"short signature", msg, Bytes(sig.begin(), sig.end() - 1), signer.pk},
  };
  for (const Case& c : rejected) {
    const Outcome o = run({"mldsa-verify", hexText(c.msg), hexText(c.sig), hexText(c.pk)});
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, "{\"ok\":false}\n") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

TEST(LattixCli, MlkemKeysEncapsulationAndDecapsulation) {
  // Key generation takes 64 seed bytes and encapsulation 32. With both fixed, ciphertext and
  // shared secret are repeatable and can be compared exactly.
  const Bytes seed = bytePattern(64, 11), other_seed = bytePattern(64, 12), m = bytePattern(32, 0xA0);
  Bytes pk(QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLKEM768_SECRET_KEY_BYTES);
  ASSERT_EQ(qor_pq_mlkem768_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  Bytes ct(QOR_PQ_MLKEM768_CIPHERTEXT_BYTES), ss(QOR_PQ_MLKEM768_SHARED_SECRET_BYTES);
  ASSERT_EQ(qor_pq_mlkem768_encaps_from_seed(pk.data(), m.data(), ct.data(), ss.data()), 0);

  EXPECT_EQ(run({"mlkem-public-key-from-seed", upper(hexText(seed))}).out,
            "{\"public_key_hex\":\"" + hexText(pk) + "\"}\n");
  // The encapsulation seed is printed back along with the results, in lowercase although it was
  // passed in uppercase.
  const Outcome enc = run({"mlkem-encaps-from-seed", upper(hexText(pk)), upper(hexText(m))});
  EXPECT_EQ(enc.status, 0);
  EXPECT_EQ(enc.out, "{\"ciphertext_hex\":\"" + hexText(ct) + "\",\"seed_hex\":\"" + hexText(m) +
                         "\",\"shared_secret_hex\":\"" + hexText(ss) + "\"}\n");

  const Outcome dec = run({"mlkem-decaps-from-seed", hexText(ct), hexText(seed)});
  EXPECT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, "{\"shared_secret_hex\":\"" + hexText(ss) + "\"}\n");

  // A ciphertext made for another key still yields a secret (implicit rejection), with status 0.
  const Outcome foreign = run({"mlkem-decaps-from-seed", hexText(ct), hexText(other_seed)});
  EXPECT_EQ(foreign.status, 0);
  const json j = json::parse(foreign.out);
  ASSERT_TRUE(j.contains("shared_secret_hex"));
  // A 32-byte shared secret is 64 hex digits. The next check makes sure it differs from the real
  // one.
  EXPECT_EQ(j["shared_secret_hex"].get<std::string>().size(), 64u);
  EXPECT_NE(j["shared_secret_hex"], hexText(ss));

  // An encapsulation key with a coefficient of 4095 fails the FIPS 203 modulus check.
  Bytes bad_pk = pk;
  // Coefficients are packed in 12 bits, low bits first: the first is byte 0 plus the low half of
  // byte 1 times 256. Here that is 255 + 15 * 256 = 4095, above the largest allowed value of 3328.
  bad_pk[0] = 0xFF;
  bad_pk[1] |= 0x0F;
  expect_failure(run({"mlkem-encaps-from-seed", hexText(bad_pk), hexText(m)}),
                 "mlkem encaps failed with rc=-5", "bad ek");
}

// The input is three bytes, so these two commands do not insist on the length of a real public
// key. An empty key is refused with rc=-1.
TEST(LattixCli, WalletAndGroupIds) {
  EXPECT_EQ(run({"wallet-id-from-sign-public", "616263"}).out,
            "{\"wallet_id\":\"NUiYoMwVTYahwG1cIIR2scA4NG7kydOK\"}\n");
  EXPECT_EQ(run({"group-id-from-sign-public", "616263"}).out,
            "{\"group_id_hex\":\"3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532\"}\n");
  expect_failure(run({"wallet-id-from-sign-public", ""}), "wallet id failed with rc=-1", "empty wallet key");
  expect_failure(run({"group-id-from-sign-public", ""}), "group id failed with rc=-1", "empty group key");
}

TEST(LattixCli, EntrySignatureContainer) {
  struct Case {
    std::vector<std::string> args;
    std::string container;  // empty: the run fails with `error`
    std::string error;
  };
  // A container is one algorithm byte, a two-byte length with the high byte first, then the
  // signature: "0102" with id 7 gives 07 0002 0102. The default id is 1. The id is read as by
  // std::stoul and cut to its low byte, so 256 becomes 00, 257 becomes 01 and -1 becomes ff.
  // Leading whitespace, a sign and trailing text are accepted; text without digits, or a magnitude
  // of 2^64 and more, fails with the message "stoul".
  const Case cases[] = {
      {{"0102"}, "0100020102", ""},
      {{"0102", "7"}, "0700020102", ""},
      {{"0102", "256"}, "0000020102", ""},
      {{"0102", "257"}, "0100020102", ""},
      {{"0102", "-1"}, "ff00020102", ""},
      {{"0102", " \t+7abc"}, "0700020102", ""},
      {{"0102", "18446744073709551615"}, "ff00020102", ""},
      {{"0102", "-18446744073709551615"}, "0100020102", ""},
      {{"ABCD", "0"}, "000002abcd", ""},
      {{"0102", "x"}, "", "stoul"},
      {{"0102", ""}, "", "stoul"},
      {{"0102", "+"}, "", "stoul"},
      {{"0102", "- 1"}, "", "stoul"},
      {{"0102", "18446744073709551616"}, "", "stoul"},
      {{"0102", "-18446744073709551616"}, "", "stoul"},
      {{""}, "", "entry signature container failed with rc=-1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"build-entry-signature-container"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run(args);
    if (c.container.empty()) {
      expect_failure(o, c.error, c.args.back().substr(0, 20));
    } else {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "{\"container_hex\":\"" + c.container + "\"}\n") << c.args.back();
    }
  }
  // The longest signature a container takes (65535 bytes); one byte more cannot be passed as one argument
  // on Linux (131072 characters), so the -2 refusal is covered by the bridge tests.
  const std::string max(131070, 'e');
  // 131070 digits are 65535 bytes, so the length field takes its highest value, ffff.
  const Outcome big = run({"build-entry-signature-container", max, "2"});
  EXPECT_EQ(big.out, "{\"container_hex\":\"02ffff" + max + "\"}\n");
}

TEST(LattixCli, AFailedWriteOfTheResultIsAFailedRun) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"group-id-from-sign-public", "616263"}, {"help"}}) {
    // On Linux, writes to /dev/full fail with ENOSPC, as on a full disk. The program must notice
    // this both for a computed result and for the help text.
    Child child(args, "/dev/full");
    const Outcome o = child.finish("");
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_NE(o.err.find("writing to standard output failed"), std::string::npos) << o.err;
  }
}

// One request per line and the reply the daemon must give; an empty reply means no reply at all. In an
// expected reply a string ending in "*" matches any string with that prefix.
struct Exchange {
  std::string request;
  std::string reply;
};

// Builds one batch item. Callers turn it into a single verify request by dropping its opening
// brace with substr(1) and putting the "op" member in front.
std::string item_json(const Bytes& m, const Bytes& s, const Bytes& p) {
  return "{\"m\":\"" + hexText(m) + "\",\"s\":\"" + hexText(s) + "\",\"p\":\"" + hexText(p) + "\"}";
}

// Compares recursively, so the "*" form works at any depth, for instance in an error inside a
// results array.
bool matches(const json& expected, const json& actual) {
  if (expected.is_string() && actual.is_string()) {
    const std::string& e = expected.get_ref<const std::string&>();
    const std::string& a = actual.get_ref<const std::string&>();
    // Searching backwards from position 0 can match only at the start. For "parse: *" the text
    // must begin with "parse: "; a lone "*" leaves an empty prefix, which any string has.
    if (!e.empty() && e.back() == '*') return a.rfind(e.substr(0, e.size() - 1), 0) == 0;
    return a == e;
  }
  if (expected.is_object() && actual.is_object()) {
    // With equal member counts and every expected key found, the actual object cannot hold an
    // extra member.
    if (expected.size() != actual.size()) return false;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (!actual.contains(it.key()) || !matches(it.value(), actual[it.key()])) return false;
    }
    return true;
  }
  if (expected.is_array() && actual.is_array()) {
    if (expected.size() != actual.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i])) return false;
    }
    return true;
  }
  // Reached for numbers, booleans, null and values of different types.
  return expected == actual;
}

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  // After the last newline, start equals the length of the text. For "a\nb" it is 2 while the size
  // is 3, so the unfinished "b" is reported. Empty output passes and gives no lines.
  EXPECT_EQ(start, out.size()) << "output ends without a newline";
  return lines;
}

void expect_replies(const std::vector<Exchange>& session, const std::string& out) {
  const std::vector<std::string> lines = split_lines(out);
  // Counts replies separately from requests, because a request with an empty expected reply uses
  // up no output line.
  size_t at = 0;
  for (const Exchange& e : session) {
    if (e.reply.empty()) continue;
    ASSERT_LT(at, lines.size()) << "no reply to " << e.request;
    json actual;
    ASSERT_NO_THROW(actual = json::parse(lines[at])) << lines[at];
    // Compact, members in ascending key order: exactly what the reader gives back when it prints.
    EXPECT_EQ(actual.dump(), lines[at]);
    EXPECT_TRUE(matches(json::parse(e.reply), actual)) << e.request.substr(0, 80) << "\n -> " << lines[at];
    ++at;
  }
  EXPECT_EQ(at, lines.size()) << "more replies than requests";
}

TEST(LattixDaemon, SessionOfEveryRequestForm) {
  const Signer signer;
  const Bytes msg = bytePattern(100, 5);
  const Bytes sig = signer.sign(msg);
  const std::string good = item_json(msg, sig, signer.pk);
  const std::string wrong_msg = item_json(flip(msg, 0), sig, signer.pk);
  const std::string pk_hex = hexText(signer.pk);
  // Operation names match exactly, so "PING" and "ping " are unknown. An empty line gets no reply,
  // but a line with just a space or a carriage return is a parse error, while the same whitespace
  // around valid JSON is accepted. In a batch, a bad item gives an error in its own position and
  // the other items are still answered.
  const std::vector<Exchange> session = {
      {R"({"op":"ping"})", R"({"ok":true})"},
      {R"({"op":"PING"})", R"({"error":"unknown op: PING","ok":false})"},
      {R"({"op":"ping "})", R"({"error":"unknown op: ping ","ok":false})"},
      {R"([1,2])", R"({"error":"missing 'op'","ok":false})"},
      {R"({"op":5})", R"({"error":"missing 'op'","ok":false})"},
      {R"({"opx":"ping"})", R"({"error":"missing 'op'","ok":false})"},
      {R"("ping")", R"({"error":"missing 'op'","ok":false})"},
      {R"({"op":"mldsa-verify-batch"})", R"({"error":"missing 'items' array","ok":false})"},
      {R"({"op":"mldsa-verify-batch","items":{}})", R"({"error":"missing 'items' array","ok":false})"},
      {R"({"op":"mldsa-verify-batch","items":[]})", R"({"results":[]})"},
      {"", ""},
      {" ", R"({"error":"parse: *","ok":false})"},
      {"\r", R"({"error":"parse: *","ok":false})"},
      {R"({"op":"ping"}{"op":"ping"})", R"({"error":"parse: *","ok":false})"},
      {R"({"op":"ping"} x)", R"({"error":"parse: *","ok":false})"},
      {R"({"op":"pi)", R"({"error":"parse: *","ok":false})"},
      {R"({"op":"ping", /* c */ "x":1})", R"({"error":"parse: *","ok":false})"},
      {"{\"op\":\"ping\"}\r", R"({"ok":true})"},
      {" \t{\"op\":\"ping\"} \t", R"({"ok":true})"},
      {R"({"op":"mldsa-verify",)" + good.substr(1), R"({"ok":true})"},
      {R"({"op":"mldsa-verify",)" + wrong_msg.substr(1), R"({"ok":false})"},
      {R"({"op":"mldsa-verify","m":"","s":""})", R"({"error":"*","ok":false})"},
      {R"({"op":"mldsa-verify","m":"0x","s":"","p":""})", R"({"error":"invalid hex character","ok":false})"},
      {R"({"op":"mldsa-verify","m":"","s":"","p":"00"})",
       R"({"error":"mldsa public key has unexpected byte length","ok":false})"},
      {R"({"op":"mldsa-verify","m":1,"s":"","p":""})", R"({"error":"*","ok":false})"},
      {R"({"op":"mldsa-verify-batch","items":[)" + good + "," + R"({"m":"","p":""})" + "," + wrong_msg + "]}",
       R"({"results":[{"ok":true},{"error":"*","ok":false},{"ok":false}]})"},
      {R"({"op":"mldsa-verify-batch","items":[{"m":"","s":"","p":")" + pk_hex + R"("},)" +
           R"({"m":"","s":"","p":")" + pk_hex.substr(2) + R"("},)" + R"({"m":"0x00","s":"","p":""},)" +
           R"({"m":"0","s":"","p":""},5,[],{"m":"","s":null,"p":""}]})",
       R"({"results":[{"ok":false},{"error":"mldsa public key has unexpected byte length","ok":false},)"
       R"({"error":"invalid hex character","ok":false},{"error":"hex string must have even length","ok":false},)"
       R"({"error":"*","ok":false},{"error":"*","ok":false},{"error":"*","ok":false}]})"},
      {R"({"op":"shutdown"})", R"({"ok":true})"},
  };
  std::string input;
  for (const Exchange& e : session) input += e.request + "\n";
  input += "{\"op\":\"ping\"}\n";  // after shutdown: never read
  // An extra argument after the command name is accepted without effect.
  const Outcome o = run({"daemon-jsonl", "ignored"}, input);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  expect_replies(session, o.out);
}

// A long-lived daemon keeps the expanded keys it has seen: a kept key must serve only its own bytes, never
// a key that shares its first part (rho) or differs in one bit of t1, in one batch or in later lines.
TEST(LattixDaemon, KeysSeenEarlierVouchOnlyForThemselves) {
  const Signer signer;
  const Bytes msg = bytePattern(64, 9);
  const Bytes sig = signer.sign(msg);
  const std::string good = item_json(msg, sig, signer.pk);
  // The first 32 bytes of the key are rho and the rest is t1, so index 1000 changes t1 and index 3
  // below changes rho.
  const std::string t1_flipped = item_json(msg, sig, flip(signer.pk, 1000));
  const std::string rho_flipped = item_json(msg, sig, flip(signer.pk, 3));
  // The unchanged key comes first and last, with the altered ones between. The session sends this
  // batch twice with single requests in between, so each key is also tried after the others have
  // been seen.
  const std::string batch = R"({"op":"mldsa-verify-batch","items":[)" + good + "," + t1_flipped + "," +
                            rho_flipped + "," + good + "]}";
  const std::string batch_results = R"({"results":[{"ok":true},{"ok":false},{"ok":false},{"ok":true}]})";
  const std::vector<Exchange> session = {
      {batch, batch_results},
      {R"({"op":"mldsa-verify",)" + t1_flipped.substr(1), R"({"ok":false})"},
      {R"({"op":"mldsa-verify",)" + good.substr(1), R"({"ok":true})"},
      {batch, batch_results},
  };
  std::string input;
  for (const Exchange& e : session) input += e.request + "\n";
  const Outcome o = run({"daemon-jsonl"}, input);
  EXPECT_EQ(o.status, 0);
  expect_replies(session, o.out);
}

TEST(LattixDaemon, ItemErrorsNameTheirProblem) {
  // The four items lack "s", lack "m", are not an object, and have a number for "s". The checks
  // look for the quoted member name and leave the rest of the wording open; the third item just
  // needs an error.
  const std::string input =
      R"({"op":"mldsa-verify-batch","items":[{"m":"","p":""},{"s":"","p":""},5,{"m":"","s":7,"p":""}]})"
      "\n";
  const Outcome o = run({"daemon-jsonl"}, input);
  ASSERT_EQ(o.status, 0);
  const json reply = json::parse(o.out);
  ASSERT_EQ(reply["results"].size(), 4u);
  for (const json& r : reply["results"]) {
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r.contains("error"));
  }
  EXPECT_NE(reply["results"][0]["error"].get<std::string>().find("'s'"), std::string::npos);
  EXPECT_NE(reply["results"][1]["error"].get<std::string>().find("'m'"), std::string::npos);
  EXPECT_NE(reply["results"][3]["error"].get<std::string>().find("'s'"), std::string::npos);
}

TEST(LattixDaemon, EndsAtEndOfInputAndAnswersALastLineWithoutNewline) {
  const Outcome empty = run({"daemon-jsonl"}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  // The two empty lines get no reply, and the last request is answered although the input ends
  // without a newline.
  const Outcome last = run({"daemon-jsonl"}, "\n\n{\"op\":\"ping\"}\n{\"op\":\"nope\"}");
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.out, "{\"ok\":true}\n{\"error\":\"unknown op: nope\",\"ok\":false}\n");
  EXPECT_EQ(last.err, "");
}

TEST(LattixDaemon, EachReplyIsFlushedBeforeTheNextRequest) {
  const Signer signer;
  const Bytes msg = {1, 2, 3};
  // Each reply is read before the next request is written. If the daemon held replies in a buffer
  // until it exits, read_line() would time out here, whereas a run with all input sent at once
  // would not show it.
  Child daemon({"daemon-jsonl"});
  daemon.write_all("{\"op\":\"ping\"}\n");
  EXPECT_EQ(daemon.read_line(), "{\"ok\":true}");
  daemon.write_all("{\"op\":\"mldsa-verify\",\"m\":\"010203\",\"s\":\"" + hexText(signer.sign(msg)) +
                   "\",\"p\":\"" + hexText(signer.pk) + "\"}\n");
  EXPECT_EQ(daemon.read_line(), "{\"ok\":true}");
  // The leading empty line must produce nothing, so the next line read has to be the answer to
  // "x".
  daemon.write_all("\n{\"op\":\"x\"}\n");
  EXPECT_EQ(daemon.read_line(), "{\"error\":\"unknown op: x\",\"ok\":false}");
  daemon.close_input();
  // Nothing may follow the last reply: once input ends, the output must reach its end too.
  EXPECT_EQ(daemon.read_line(), std::nullopt);
  const Outcome o = daemon.finish("");
  EXPECT_EQ(o.status, 0);
}

// A parser message may quote bytes that are not UTF-8; the reply carries U+FFFD for them and the daemon
// goes on, so one malformed line cannot end the verifier.
TEST(LattixDaemon, ALineWithInvalidUtf8IsAnsweredAndTheDaemonContinues) {
  // The first line has two invalid bytes inside a string, the second is a lone lead byte with no
  // continuation. The ping after them shows that the daemon still answers.
  const Outcome o = run({"daemon-jsonl"}, "{\"op\":\"\xFF\xFE\"}\n\xC3\n{\"op\":\"ping\"}\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const std::vector<std::string> lines = split_lines(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out;
  for (size_t i = 0; i < 2; ++i) {
    const json reply = json::parse(lines[i]);  // valid UTF-8 JSON, or this throws
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("parse: ", 0), 0u);
  }
  EXPECT_EQ(lines[2], "{\"ok\":true}");
}

TEST(LattixBatch, StandardInputBatch) {
  const Signer signer;
  const Bytes msg = bytePattern(10, 1);
  const Bytes sig = signer.sign(msg);
  struct Case {
    std::string input;
    int status;
    std::string out;
    std::string err;  // ending in "*": a prefix
  };
  // Input that is not a JSON array fails as a whole, with status 2 and no output; comments and a
  // second value after the array count as invalid JSON. Once the array is read, status is 0 and a
  // bad item is reported inside the results.
  const Case cases[] = {
      {"", 2, "", "mldsa-verify-batch: invalid JSON on stdin: *"},
      {"[1", 2, "", "mldsa-verify-batch: invalid JSON on stdin: *"},
      {"[] []", 2, "", "mldsa-verify-batch: invalid JSON on stdin: *"},
      {"[] // c", 2, "", "mldsa-verify-batch: invalid JSON on stdin: *"},
      {"{}", 2, "", "mldsa-verify-batch: stdin JSON must be an array\n"},
      {"\"x\"", 2, "", "mldsa-verify-batch: stdin JSON must be an array\n"},
      {"null", 2, "", "mldsa-verify-batch: stdin JSON must be an array\n"},
      {"[]", 0, "{\"results\":[]}\n", ""},
      {" \n[]\r\n\t", 0, "{\"results\":[]}\n", ""},
      {"[" + item_json(msg, sig, signer.pk) + "," + item_json(flip(msg, 9), sig, signer.pk) + "," +
           item_json(msg, {}, signer.pk) + "," + R"({"m":"","s":"","p":"ab"})" + "]",
       0,
       R"({"results":[{"ok":true},{"ok":false},{"ok":false},)"
       R"({"error":"mldsa public key has unexpected byte length","ok":false}]})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    const Outcome o = run({"mldsa-verify-batch", "ignored"}, c.input);
    EXPECT_EQ(o.status, c.status) << c.input.substr(0, 30);
    EXPECT_EQ(o.out, c.out) << c.input.substr(0, 30);
    // The text after the prefix comes from the JSON parser and is left open, apart from the final
    // newline.
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_EQ(o.err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1)) << c.input;
      EXPECT_EQ(o.err.back(), '\n');
    } else {
      EXPECT_EQ(o.err, c.err) << c.input.substr(0, 30);
    }
  }
}

}  // namespace
}  // namespace lattix
