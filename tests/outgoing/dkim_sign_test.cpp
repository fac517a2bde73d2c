// DKIM signing on the way out. The real server takes mail from smtplib and sends it
// to a recording peer (the smart host); dkimpy, an independent verifier, checks
// every signature against the records `corveladm dkim show` prints. A tampered
// body fails (the verifier is real); mail of other domains goes unsigned; a key
// that cannot be read leaves the message unsigned with one log line.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "server/accounts/accounts.h"
#include "server/core/config.h"
#include "server/mailauth/dkim_sign.h"
#include "tests/core/test_home.h"
#include "tests/outgoing/outgoing_fixture.h"

namespace {

constexpr uint32_t kWaitMs = 20000;
constexpr const char* kCorveladm = CORVEL_BIN_DIR "/corveladm";
constexpr const char* kVerifier = CORVEL_SOURCE_DIR "/tests/outgoing/dkim_verify.py";

std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char block[4096];
  size_t n;
  while (p && (n = fread(block, 1, sizeof block, p)) > 0) out.append(block, n);
  int rc = p ? pclose(p) : -1;
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool WaitFor(const std::function<bool()>& done, uint32_t ms = kWaitMs) {
  uint32_t start = GetTickCount32();
  while (TickElapsed(GetTickCount32(), start) < ms) {
    if (done()) return true;
    SleepMs(50);
  }
  return done();
}

void WriteText(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  WriteAll(fd.get(), text.data(), text.size());
}

// "NAME VALUE" lines for the verifier from `corveladm dkim show` output: the name,
// then the quoted strings of the record joined.
std::string RecordsFromShow(const std::string& show) {
  std::string out;
  size_t pos = 0;
  while (pos < show.size()) {
    size_t end = show.find('\n', pos);
    if (end == std::string::npos) end = show.size();
    std::string line = show.substr(pos, end - pos);
    pos = end + 1;
    if (line.find(" IN TXT ") == std::string::npos) continue;
    std::string value;
    for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1)) {
      size_t close = line.find('"', q + 1);
      value += line.substr(q + 1, close - q - 1);
      q = close;
    }
    out += line.substr(0, line.find(' ')) + " " + value + "\n";
  }
  return out;
}

class DkimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    WriteLoopbackServerSettings(port_);
    RegSetDword(kRootKey, "DisableDNSLookup", 0);
    RegSetDword(kRootKey, "LogFileOptions", 0xFFF);
    RegSetDword(kRootKey, "DkimSign", 1);
    RegSetDword(kRootKey, "DkimEd25519", 1);
    peerAddress_ = PeerAddress(30, 1);
    RegSetString(kRootKey, "SmartHost", peerAddress_);
    RegSetDword(kRootKey, "RoutingMode", kRouteSmartHost);
  }
  void TearDown() override {
    server_.Stop();
    peer_.Stop();
    if (HasFailure()) Shell("tail -n 60 " + home_.dir + "maillog.txt >&2");
  }
  void Start(const PeerScript& script = PeerScript()) {
    ASSERT_TRUE(peer_.Start(peerAddress_, script));
    RegCloseStore();
    ASSERT_TRUE(server_.Start(home_.dir, port_));
  }
  std::string Adm(const std::string& args, int* status = nullptr) {
    return Shell(std::string(kCorveladm) + " --home " + home_.dir + " " + args + " 2>&1", status);
  }
  // Sends with smtplib; "" when every recipient was taken.
  std::string Send(const std::string& from, const std::string& to, const std::string& message) {
    std::string file = home_.dir + "message.eml";
    WriteText(file, message);
    std::string script = "import smtplib\ntry:\n"
                         "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(port_) + ", timeout=20)\n"
                         "    r = s.sendmail('" + from + "', ['" + to + "'], open('" + file +
                         "', 'rb').read())\n    s.quit()\n    print(' '.join(sorted(r)))\n"
                         "except Exception as e:\n    print('error %r' % (e,))\n";
    WriteText(home_.dir + "send.py", script);
    return Shell("python3 " + home_.dir + "send.py");
  }
  // Sends with smtplib from the loopback address `source`; with `user` after
  // STARTTLS and AUTH (password "secret1"). "" when every recipient was taken.
  std::string SendAs(const std::string& source, const std::string& user, const std::string& from,
                     const std::string& to, const std::string& message) {
    std::string file = home_.dir + "message.eml";
    WriteText(file, message);
    std::string script =
        "import smtplib, ssl\ntry:\n"
        "    s = smtplib.SMTP('127.0.0.1', " + std::to_string(port_) +
        ", timeout=20, source_address=('" + source + "', 0))\n";
    if (!user.empty())
      script += "    c = ssl.create_default_context()\n    c.check_hostname = False\n"
                "    c.verify_mode = ssl.CERT_NONE\n    s.starttls(context=c)\n"
                "    s.login('" + user + "', 'secret1')\n";
    script += "    r = s.sendmail('" + from + "', ['" + to + "'], open('" + file +
              "', 'rb').read())\n    s.quit()\n    print(' '.join(sorted(r)))\n"
              "except Exception as e:\n    print('error %r' % (e,))\n";
    WriteText(home_.dir + "send.py", script);
    return Shell("python3 " + home_.dir + "send.py");
  }
  // The verifier's words for `wire` (as the peer got it, dot-stuffed) against the
  // records of `show`.
  std::string Verify(const std::string& wire, const std::string& show) {
    std::string data;
    for (size_t pos = 0; pos < wire.size();) {
      size_t end = wire.find("\r\n", pos);
      end = end == std::string::npos ? wire.size() : end + 2;
      data += wire.substr(pos + (wire[pos] == '.' ? 1 : 0), end - pos - (wire[pos] == '.' ? 1 : 0));
      pos = end;
    }
    WriteText(home_.dir + "signed.eml", data);
    WriteText(home_.dir + "records.txt", RecordsFromShow(show));
    return Shell(std::string("/usr/bin/python3 ") + kVerifier + " " + home_.dir + "signed.eml " +
                 home_.dir + "records.txt");
  }
  bool PeerGot(size_t n) {
    return WaitFor([&] { return peer_.Messages().size() >= n; });
  }

  TestHome home_;
  int port_ = 0;
  std::string peerAddress_;
  RecordingPeer peer_;
  ServerProcess server_;
};

const char* const kMessage =
    "From: Bob <bob@mail.example.org>\r\nTo: carol@far.example\r\nSubject: signed\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-Id: <1@mail.example.org>\r\n\r\n"
    "first line\r\n.dot line\r\n\r\n\r\n";

// Our mail carries an rsa-sha256 and an ed25519-sha256 signature of the host's
// domain that dkimpy accepts; the keys are private files; an altered body fails
// both; a rotation puts a new selector in force that verifies with its new record.
TEST_F(DkimServerTest, OurMailVerifiesWithDkimpyAndTamperingFails) {
  Start();
  ASSERT_EQ(Send("bob@mail.example.org", "carol@far.example", kMessage), "");
  ASSERT_TRUE(PeerGot(1));
  std::string data = peer_.Messages()[0].data;
  EXPECT_EQ(data.rfind("DKIM-Signature: ", 0), 0u) << data;
  EXPECT_NE(data.find("a=rsa-sha256"), std::string::npos);
  EXPECT_NE(data.find("a=ed25519-sha256"), std::string::npos);
  EXPECT_NE(data.find("c=relaxed/relaxed"), std::string::npos);
  EXPECT_NE(data.find("d=mail.example.org"), std::string::npos);
  EXPECT_NE(data.find("s=corvel1;"), std::string::npos);
  EXPECT_NE(data.find("s=corvel1-ed;"), std::string::npos);

  std::string dir = home_.dir + "dkim/mail.example.org/";
  EXPECT_EQ(FilePermissions(dir), 0700);
  EXPECT_EQ(FilePermissions(dir + "corvel1.rsa.pem"), 0600);
  EXPECT_EQ(FilePermissions(dir + "corvel1.ed25519.pem"), 0600);

  int status = -1;
  std::string show = Adm("dkim show mail.example.org", &status);
  EXPECT_EQ(status, 0) << show;
  EXPECT_NE(show.find("corvel1._domainkey.mail.example.org. IN TXT ( \"v=DKIM1; k=rsa; p="),
            std::string::npos) << show;
  EXPECT_NE(show.find("corvel1-ed._domainkey.mail.example.org. IN TXT ( \"v=DKIM1; k=ed25519; p="),
            std::string::npos) << show;
  EXPECT_EQ(Verify(data, show), "pass pass");

  std::string tampered = data;
  tampered.replace(tampered.find("first line"), 10, "First line");
  EXPECT_EQ(Verify(tampered, show), "fail fail");
  // A signed header changed fails too.
  tampered = data;
  tampered.replace(tampered.find("Subject: signed"), 15, "Subject: Signed");
  EXPECT_EQ(Verify(tampered, show), "fail fail");

  std::string rotated = Adm("dkim rotate mail.example.org", &status);
  EXPECT_EQ(status, 0) << rotated;
  EXPECT_NE(rotated.find("Selector corvel2 is in force"), std::string::npos) << rotated;
  ASSERT_EQ(Send("bob@mail.example.org", "carol@far.example", kMessage), "");
  ASSERT_TRUE(PeerGot(2));
  std::string second = peer_.Messages()[1].data;
  EXPECT_NE(second.find("s=corvel2"), std::string::npos);
  EXPECT_EQ(Verify(second, Adm("dkim show")), "pass pass");
  // The listing shows the domain's records in force.
  EXPECT_EQ(Adm("dkim show").find("corvel2._domainkey.mail.example.org."), 0u);
}

// A relayed message of another domain goes unsigned; the bounce this host writes
// for its refused recipient is signed for the host and verifies.
TEST_F(DkimServerTest, OtherDomainsGoUnsignedAndOurBounceIsSigned) {
  PeerScript script;
  script.rcpt["nobody@far.example"] = "550 no such user";
  Start(script);
  ASSERT_EQ(Send("dave@remote.example.com", "carol@far.example",
                 "From: dave@remote.example.com\r\nSubject: relayed\r\n\r\nbody\r\n"),
            "");
  ASSERT_TRUE(PeerGot(1));
  EXPECT_EQ(peer_.Messages()[0].data.find("DKIM-Signature:"), std::string::npos);

  ASSERT_EQ(Send("dave@remote.example.com", "nobody@far.example",
                 "From: dave@remote.example.com\r\nSubject: refused\r\n\r\nbody\r\n"),
            "");
  ASSERT_TRUE(PeerGot(2));
  PeerMessage bounce = peer_.Messages()[1];
  EXPECT_EQ(bounce.rcpts, std::vector<std::string>{"TO:<dave@remote.example.com>"});
  EXPECT_EQ(bounce.data.rfind("DKIM-Signature: ", 0), 0u) << bounce.data;
  EXPECT_EQ(Verify(bounce.data, Adm("dkim show")), "pass pass");
}

// Only what we submitted is signed. With loopback's 127.0.0.2 outside
// RelayNetworks: a message from outside that forges our domain in MAIL FROM and
// From: and is forwarded by a local account to a remote address leaves unsigned;
// the same message from RelayNetworks, or from outside after AUTH, is signed and
// verifies; a list post from outside to a remote member is ours (the list sends
// it) and verifies.
TEST_F(DkimServerTest, OnlyMailWeSubmittedIsSigned) {
  RegSetString(kRootKey, "RelayNetworks", "127.0.0.1/32");
  RegSetDword(kRootKey, "UseTls", 1);
  std::string why, scrambled;
  ASSERT_TRUE(ScramblePassword("alice", "secret1", scrambled));
  ASSERT_TRUE(WriteUserRecord("alice", "alice", home_.dir + "alice.mbx", scrambled, "", "", why))
      << why;
  ASSERT_TRUE(WriteForwardRecord("fwd", "carol@far.example", "", why)) << why;
  ASSERT_TRUE(WriteListRecord("team", "Team", "team", "alice", "", why)) << why;
  std::string list = std::string(kRootKey) + "\\ListsAndResponders\\team\\";
  RegSetString(list + "Configuration", "ListId", "0003");
  RegSetDword(list + "Configuration", "ClosedList", 0);
  RegSetString(list + "Users", "User1", "r;erin@far.example;;1700000000;");
  RegSetDword(list + "Users", "NumUsers", 1);
  RegSetDword(list + "Users", "ActualUsers", 1);
  Start();

  const std::string forged =
      "From: Bob <bob@mail.example.org>\r\nTo: fwd@mail.example.org\r\nSubject: forged\r\n"
      "Message-Id: <forged@mail.example.org>\r\n\r\nbody\r\n";
  auto last = [&](size_t n) { return PeerGot(n) ? peer_.Messages()[n - 1] : PeerMessage(); };
  ASSERT_EQ(SendAs("127.0.0.2", "", "bob@mail.example.org", "fwd@mail.example.org", forged), "");
  PeerMessage outside = last(1);
  EXPECT_EQ(outside.rcpts, std::vector<std::string>{"TO:<carol@far.example>"});
  EXPECT_EQ(outside.data.find("DKIM-Signature:"), std::string::npos) << outside.data;

  ASSERT_EQ(SendAs("127.0.0.1", "", "bob@mail.example.org", "fwd@mail.example.org", forged), "");
  PeerMessage relayed = last(2);
  EXPECT_EQ(relayed.data.rfind("DKIM-Signature: ", 0), 0u) << relayed.data;
  std::string show = Adm("dkim show mail.example.org");
  EXPECT_EQ(Verify(relayed.data, show), "pass pass");

  ASSERT_EQ(SendAs("127.0.0.2", "alice", "alice@mail.example.org", "fwd@mail.example.org",
                   "From: alice@mail.example.org\r\nSubject: mine\r\n\r\nbody\r\n"),
            "");
  PeerMessage authenticated = last(3);
  EXPECT_EQ(authenticated.data.rfind("DKIM-Signature: ", 0), 0u) << authenticated.data;
  EXPECT_EQ(Verify(authenticated.data, show), "pass pass");

  ASSERT_EQ(SendAs("127.0.0.2", "", "dave@remote.example.com", "team@mail.example.org",
                   "From: dave@remote.example.com\r\nSubject: to the list\r\n"
                   "Message-Id: <post@remote.example.com>\r\n\r\nhello list\r\n"),
            "");
  PeerMessage post = last(4);
  EXPECT_EQ(post.rcpts, std::vector<std::string>{"TO:<erin@far.example>"});
  EXPECT_NE(post.data.find("\r\nSender: owner-team@mail.example.org\r\n"), std::string::npos)
      << post.data;
  EXPECT_EQ(post.data.rfind("DKIM-Signature: ", 0), 0u) << post.data;
  EXPECT_EQ(Verify(post.data, show), "pass pass");
}

// The administrator's commands refuse what is not ours or not a name, before any
// file is made.
TEST_F(DkimServerTest, AdmRefusesForeignAndMalformedDomains) {
  int status = -1;
  EXPECT_NE(Adm("dkim show ../etc", &status).find("not a domain name"), std::string::npos);
  EXPECT_EQ(status, 1);
  EXPECT_NE(Adm("dkim rotate far.example", &status).find("not one of this server's domains"),
            std::string::npos);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Adm("dkim show", &status).rfind("No DKIM keys yet", 0), 0u);
  EXPECT_FALSE(DirectoryExists(home_.dir + "dkim/far.example"));
}

// ---- In the test process -------------------------------------------------------

TEST(DkimNames, SigningDomainAndDomainNames) {
  auto ours = [](std::string_view d) { return d == "example.org" || d == "lists.example.org"; };
  static auto isOurs = +ours;
  struct Case {
    const char* sender;
    const char* from;
    const char* expected;
  } cases[] = {
      {"bob@example.org", "Bob <bob@Lists.Example.ORG>", "lists.example.org"},
      {"bob@example.org", "someone@elsewhere.test", "example.org"},
      {"bob@example.org", "", "example.org"},
      {"owner-l@lists.example.org", "\"a@b\" <x@far.test>", "lists.example.org"},
      {"dave@remote.test", "bob@example.org", ""},  // outside mail forwarded
      {"", "bob@example.org", ""},
      {"no-at-sign", "bob@example.org", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseSigningDomain(c.sender, c.from, isOurs), c.expected) << c.sender << " " << c.from;
  for (const char* good : {"example.org", "a-b.c_d.example", "x"})
    EXPECT_TRUE(IsDkimDomainName(good)) << good;
  for (const char* bad : {"", "..", "../etc", "a..b", ".a", "a.", "a/b", "a b", "a\\b"})
    EXPECT_FALSE(IsDkimDomainName(bad)) << bad;
}

class DkimFileTest : public DeliveryTest {};

// A key that cannot be read: the message goes unsigned and the log says so once;
// signing a message held in memory gives the same header as the spool file.
TEST_F(DkimFileTest, UnreadableKeySendsUnsignedWithOneLogLine) {
  std::string why;
  ASSERT_TRUE(ConfigSetBool("", "DkimSign", true));
  std::string path = dir_ + "msg";
  const std::string message = "From: a@mail.example.org\r\nSubject: x\r\n\r\nbody\r\n";
  Write(path, "envelope\r\n" + message);
  UniqueFd fd = OpenShared(path, O_RDONLY);
  std::string head = SignOutgoingMessage(fd.get(), 10, "a@mail.example.org", true, "T: ");
  ASSERT_EQ(head.rfind("DKIM-Signature: ", 0), 0u);
  DkimKeys keys;
  ASSERT_TRUE(LoadDkimKeys(dir_, "mail.example.org", false, false, keys, why)) << why;
  std::string fromFile, fromText;
  ASSERT_TRUE(SignDkimMessage(fd.get(), 10, keys, fromFile, why)) << why;
  ASSERT_TRUE(SignDkimText(message, keys, fromText, why)) << why;
  // The same bytes signed: the same b= (RSA PKCS#1 v1.5 is deterministic) unless
  // the clock moved between them (t=).
  auto value = [](const std::string& h) { return h.substr(h.find("b=", h.find("bh=") + 3)); };
  EXPECT_EQ(value(fromFile), value(fromText)) << fromFile;

  Write(dir_ + "dkim/mail.example.org/corvel1.rsa.pem", "-----BEGIN PRIVATE KEY-----\nbroken\n");
  ClearWindowLog();
  EXPECT_EQ(SignOutgoingMessage(fd.get(), 10, "a@mail.example.org", true, "T: "), "");
  std::vector<std::string> said;
  for (const std::string& line : WindowLogLines())
    if (line.find("DKIM") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("T: DKIM: sent unsigned (mail.example.org)"), std::string::npos)
      << said[0];
  ASSERT_TRUE(ConfigSetBool("", "DkimSign", false));
  EXPECT_EQ(SignOutgoingMessage(fd.get(), 10, "a@mail.example.org", true, "T: "), "");
}

}  // namespace
