// The certificate database over a fresh NSS database in a temporary HOME
// (every test case runs in a process of its own), judged by certutil, pk12util
// and openssl.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include <cert.h>
#include <gtest/gtest.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>

#include "app/certstore/certstore.hpp"
#include "app/commands/commands.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/state/app_state.hpp"
#include "tests/x509/support.hpp"

namespace vl {
namespace {

using testing::ScratchDir;

// Extensions of a certificate that may sign documents: certificate_entry calls it usable while it
// is in date and its key is supported.
constexpr const char* kSigningExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
    "extendedKeyUsage=emailProtection\n";
// A CA may sign certificates and CRLs but no documents, which is why its entry comes out as not
// usable below.
constexpr const char* kCaExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads the first certificate of `name`.pem. A parse failure is recorded and yields an empty
// Certificate, so the calling test goes on to its own checks; a file without a certificate makes
// at(0) throw.
Certificate load_pem(const ScratchDir& dir, const std::string& name) {
  auto parsed = parse_certificate(testing::pem_certificates(dir.file(name + ".pem")).at(0));
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : Certificate{};
}

// Makes `name`.key/.pem with openssl: a self-signed certificate, or one
// issued by `issuer` when given. `key_spec` is an openssl genpkey option list.
void make_cert(const ScratchDir& dir, const std::string& name, const std::string& subject, const std::string& ext,
               const std::string& key_spec = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
               const std::string& issuer = "", const std::string& days = "30") {
  // openssl takes the extensions from a section of this file, so every certificate gets its own
  // config; the subject comes from -subj, which leaves [dn] empty.
  const std::string cfg = "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + std::string(ext);
  dir.write(name + ".cnf", Bytes(cfg.begin(), cfg.end()));
  // An ASSERT in a helper returns from the helper alone: the calling test runs on after a failure
  // here.
  ASSERT_TRUE(dir.run("openssl genpkey " + key_spec + " -out " + name + ".key"));
  if (issuer.empty()) {
    ASSERT_TRUE(dir.run("openssl req -x509 -new -key " + name + ".key -subj '" + subject + "' -config " + name +
                        ".cnf -extensions ext -days " + days + " -out " + name + ".pem"));
  } else {
    // An issued certificate takes a request and then its signing with the issuer's key, so issuers
    // have to be made first. The serial is fixed at 7, and NSS refuses a second certificate with
    // the same issuer and serial, so two certificates of one issuer cannot go into the same
    // database.
    ASSERT_TRUE(dir.run("openssl req -new -key " + name + ".key -subj '" + subject + "' -config " + name +
                        ".cnf -out " + name + ".csr && openssl x509 -req -in " + name + ".csr -CA " + issuer +
                        ".pem -CAkey " + issuer + ".key -set_serial 7 -days " + days + " -extfile " + name +
                        ".cnf -extensions ext -out " + name + ".pem"));
  }
}

// ---- pure cases ----

TEST(CertificateEntry, Cases) {
  ScratchDir dir;
  make_cert(dir, "self", "/O=Acme/CN=Ann/emailAddress=ann@example.org", kSigningExt);
  make_cert(dir, "ca", "/CN=Root", kCaExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  make_cert(dir, "leaf", "/CN=Bob", kSigningExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ca");
  // Self-issued (same name) but signed by another key.
  make_cert(dir, "fake", "/CN=Root", kCaExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ca");
  const Certificate self = load_pem(dir, "self");
  // A moment well inside the validity period, so that expiry plays no part until the table of
  // times below.
  const std::int64_t t = self.not_before + 1000;

  const CertificateEntry e = certificate_entry(self, std::string(kSigningIdName), t);
  // The id is the SHA-1 of the whole DER certificate, 20 bytes written as 40 capital hex digits.
  // The commands take it back to pick a certificate.
  EXPECT_EQ(e.id, hex_upper(digest_parts(DigestAlgorithm::Sha1, {self.der})));
  EXPECT_EQ(e.id.size(), 40u);
  EXPECT_EQ(e.name, "Ann");
  EXPECT_EQ(e.issuer, "Ann");
  EXPECT_EQ(e.email, "ann@example.org");
  EXPECT_EQ(e.organization, "Acme");
  EXPECT_TRUE(e.usable && e.personal && e.self_signed && !e.expired);
  EXPECT_EQ(e.key, "RSA 2048-bit");
  EXPECT_EQ(json_text(certificate_entry_json(e)).substr(0, 7), "{\"id\":\"");
  const Json keys = certificate_entry_json(e);
  std::vector<std::string> order;
  // Iterating shows the keys in output order, so the comparison fails when a field is added,
  // dropped or moved.
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "name", "issuer", "email", "organization", "not_before",
                                             "not_after", "usable", "expired", "personal", "self_signed", "key"}));

  struct Expiry {
    std::int64_t now;
    bool expired;
  } expiry[] = {
      {self.not_before, false}, {self.not_after, false}, {self.not_before - 1, true}, {self.not_after + 1, true}};
  // Both ends of the validity period belong to it: not_before and not_after themselves are in
  // date, one second outside either is not. A certificate whose time has not yet come counts as
  // expired as well.
  for (const Expiry& c : expiry) {
    const CertificateEntry x = certificate_entry(self, std::nullopt, c.now);
    EXPECT_EQ(x.expired, c.expired) << c.now;
    EXPECT_EQ(x.usable, !c.expired) << c.now;
  }

  struct Personal {
    std::optional<std::string> name;
    bool personal;
  } personal[] = {
      {"Vellora signing ID", true},
      {"Vellora signing ID #0123456789ABCDEF", true},
      {"Vellora signing ID #0123456789abcdef", false},
      {"Vellora signing ID #0123456789ABCDE", false},
      {"Vellora signing IDs", false},
      {"Vellora signing I", false},
      {"vellora signing ID", false},
      {"", false},
      {std::nullopt, false},
  };
  // A personal nickname is the prefix alone, or the prefix with " #" and sixteen capital hex
  // digits. Fifteen digits, lower-case digits or another letter case in the prefix make the
  // certificate a foreign one, and so does having no nickname.
  for (const Personal& c : personal) EXPECT_EQ(certificate_entry(self, c.name, t).personal, c.personal) << c.name.value_or("(none)");

  const Certificate ca = load_pem(dir, "ca"), leaf = load_pem(dir, "leaf"), fake = load_pem(dir, "fake");
  EXPECT_TRUE(certificate_entry(ca, std::nullopt, t).self_signed);
  EXPECT_FALSE(certificate_entry(ca, std::nullopt, t).usable);  // keyCertSign only
  const CertificateEntry l = certificate_entry(leaf, std::nullopt, t);
  EXPECT_FALSE(l.self_signed);
  EXPECT_EQ(l.issuer, "Root");
  EXPECT_EQ(l.key, "ECDSA P-256");
  EXPECT_FALSE(l.email || l.organization);
  // Subject and issuer of this one are both Root, so comparing names would call it self-signed;
  // only checking the signature with its own key can tell.
  EXPECT_FALSE(certificate_entry(fake, std::nullopt, t).self_signed);

  // An empty public_key means a key that is not supported. The entry still has to come out, with a
  // fixed text for the key, and must not be usable.
  Certificate unsupported = self;
  unsupported.public_key.reset();
  const CertificateEntry u = certificate_entry(unsupported, std::nullopt, t);
  EXPECT_EQ(u.key, "unsupported key");
  EXPECT_FALSE(u.usable);
}

TEST(CertificateIds, ParseThumbprint) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"a1B2", Bytes{0xA1, 0xB2}}, {"", Bytes{}}, {"a1b", std::nullopt}, {"g0", std::nullopt},
      {"a1 b2", std::nullopt},     {"0x12", std::nullopt},
  };
  // Digits of either case are read in pairs, so a1B2 gives A1 B2. Empty text is valid and gives
  // zero bytes, so whoever needs a full thumbprint has to check the length as well.
  for (const Case& c : cases) EXPECT_EQ(parse_thumbprint(c.text), c.bytes) << c.text;
}

TEST(SigningIdRequest, Validation) {
  // The limit of 64 applies after trimming: the padded name of 64 letters passes, 65 letters do
  // not.
  const std::string n64(64, 'n');
  struct Case {
    std::string name;
    std::optional<std::string> organization, email;
    std::optional<std::string> refused;  // the field named, or nothing
  } cases[] = {
      {"  " + n64 + " ", std::nullopt, std::nullopt, std::nullopt},
      {n64 + "n", std::nullopt, std::nullopt, "name"},
      {"   ", std::nullopt, std::nullopt, "name"},
      {"A\tB", std::nullopt, std::nullopt, "name"},
      {"A\xC2\x85" "B", std::nullopt, std::nullopt, "name"},
      {"Ann", " " + n64 + " ", std::nullopt, "organization"},
      {"Ann", "   ", std::nullopt, std::nullopt},
      {"Ann", "A\x01", std::nullopt, "organization"},
      {"Ann", std::nullopt, "ann.example.org", "email"},
      {"Ann", std::nullopt, "@example.org", "email"},
      {"Ann", std::nullopt, "ann@example", "email"},
      {"Ann", std::nullopt, "ann@.example.org", "email"},
      {"Ann", std::nullopt, "ann@example.org.", "email"},
      {"Ann", std::nullopt, "ann@ex@ample.org", "email"},
      {"Ann", std::nullopt, "a nn@example.org", "email"},
      {"Ann", std::nullopt, "ann@exämple.org", "email"},
      {"Ann", std::nullopt, std::string(120, 'a') + "@example.org", "email"},
      {"Ann", std::nullopt, "  ", std::nullopt},
      {"Ann", std::nullopt, " ann@example.org ", std::nullopt},
      {"Ann", std::nullopt, "a\x01nn@example.org", std::nullopt},
  };
  // A blank name is refused, while a blank organization or email counts as not given. An address
  // needs a single @ with something before it, and a domain with a dot inside but not at its start
  // or end. The long address has 120 + 12 = 132 characters, which is too many.
  for (const Case& c : cases) {
    auto refused = validate_signing_id_request(c.name, c.organization, c.email);
    EXPECT_EQ(refused ? std::optional<std::string>(refused->detail) : std::nullopt, c.refused) << c.name;
    if (refused) {
      EXPECT_EQ(refused->code, ErrorCode::invalid_request);
    }
  }
}

TEST(SigningIdRequest, Subject) {
  // The organization comes before the common name, each in a SET of its own as a UTF8String (0C),
  // with the spaces round the name trimmed. The lengths add up: 15 bytes for Acme and 14 for Ann
  // make 29, the 1D of the outer SEQUENCE.
  EXPECT_EQ(signing_id_subject(" Ann ", "Acme", std::nullopt),
            testing::hex("30 1D 31 0D 30 0B 06 03 55 04 0A 0C 04 41 63 6D 65 31 0C 30 0A 06 03 55 04 03 0C 03 41 6E 6E"));
  // Blank fields are left out altogether, not written as empty attributes: the 14 bytes (0E) of
  // the common name remain.
  EXPECT_EQ(signing_id_subject("Ann", "  ", " "), testing::hex("30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 41 6E 6E"));
  auto name = parse_name(*der_read_exact(signing_id_subject("Ann", "Acme", "a@b.c")));
  ASSERT_TRUE(name);
  // With all three given, the email comes last, after the organization and the common name.
  ASSERT_EQ(name->attributes.size(), 3u);
  EXPECT_EQ(name->attributes[0].oid, "2.5.4.10");
  EXPECT_EQ(name->attributes[1].oid, "2.5.4.3");
  EXPECT_EQ(name->attributes[2], (NameAttribute{"1.2.840.113549.1.9.1", "a@b.c"}));
}

// ---- against a database ----

class Database : public ::testing::Test {
 protected:
  // HOME has to point at the scratch directory before the code under test first looks for the
  // database, or it would work on the real user's certificates. The sql: prefix names that place
  // to the NSS tools in the SQLite format.
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    db = "sql:" + home.path() + "/.pki/nssdb";
  }
  // The prompt is held outside the fixture and may capture locals of the test body by reference,
  // so it must not stay installed once the body has ended.
  void TearDown() override { set_password_prompt({}); }

  // A database made the way a user's desktop makes it.
  void make_database(const std::string& password_file = "") {
    // The paths are relative because home.run works in the scratch directory. The database gets an
    // empty password unless a file holding one is given; later tool calls that touch keys then
    // need that file too.
    ASSERT_TRUE(home.run("mkdir -p .pki/nssdb && chmod 700 .pki .pki/nssdb"));
    ASSERT_TRUE(home.run("certutil -N -d " + db +
                         (password_file.empty() ? " --empty-password" : " -f " + password_file)));
  }

  // Imports `name`.key/.pem as an identity with nickname `name`.
  void import_identity(const std::string& name, const std::string& db_password_file = "") {
    // The PKCS#12 file carries key and certificate together, under the friendly name that pk12util
    // takes as nickname. The password p12 belongs to that file alone; the one of the database goes
    // in with -k.
    ASSERT_TRUE(home.run("openssl pkcs12 -export -inkey " + name + ".key -in " + name + ".pem -name " + name +
                         " -passout pass:p12 -out " + name + ".p12"));
    ASSERT_TRUE(home.run("pk12util -i " + name + ".p12 -d " + db + " -W p12" +
                         (db_password_file.empty() ? "" : " -k " + db_password_file)));
  }

  // home.run reports no more than success, so the output goes through a file. A failing tool is
  // recorded as a test failure, so a command that is expected to fail has to go through
  // home.status instead.
  std::string certutil(const std::string& args) {
    EXPECT_TRUE(home.run("certutil " + args + " -d " + db + " > out.txt"));
    return text_of(home.read("out.txt"));
  }

  // Verifies `signature` over sha256(message) with the key of `cert_pem`.
  bool openssl_verifies(const std::string& cert_pem, const Bytes& message, const Bytes& signature) {
    home.write("message.bin", message);
    home.write("signature.bin", signature);
    // pkeyutl verifies a digest, not a message, hence the separate hashing step; digest:sha256
    // tells it which hash the RSA padding has to name. The same command serves RSA and ECDSA keys.
    return home.run("openssl x509 -in " + cert_pem + " -pubkey -noout > pub.pem") &&
           home.status("openssl dgst -sha256 -binary message.bin > digest.bin && openssl pkeyutl -verify -pubin "
                       "-inkey pub.pem -in digest.bin -sigfile signature.bin -pkeyopt digest:sha256") == 0;
  }

  // CKA_EXTRACTABLE and CKA_SENSITIVE of the private key of the certificate
  // `nickname`, read from the database with NSS itself.
  std::pair<bool, bool> key_flags(const std::string& nickname) {
    // A context of its own keeps this use of NSS apart from that of the code under test, and the
    // read-only flag keeps it from changing the database.
    NSSInitContext* context =
        NSS_InitContext(db.c_str(), "", "", "", nullptr, NSS_INIT_READONLY | NSS_INIT_NOMODDB | NSS_INIT_NOROOTINIT);
    EXPECT_NE(context, nullptr);
    // Starts with the opposite of the pair the test expects, so a certificate or key that is not
    // found fails the comparison instead of passing it.
    std::pair<bool, bool> flags{true, false};
    if (CERTCertificate* cert = PK11_FindCertFromNickname(nickname.c_str(), nullptr)) {
      if (SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(cert, nullptr)) {
        flags.first = PK11_HasAttributeSet(key->pkcs11Slot, key->pkcs11ID, CKA_EXTRACTABLE, PR_FALSE);
        flags.second = PK11_HasAttributeSet(key->pkcs11Slot, key->pkcs11ID, CKA_SENSITIVE, PR_FALSE);
        // Key and certificate are released before the context is shut down, since NSS does not
        // shut down cleanly while such objects are held.
        SECKEY_DestroyPrivateKey(key);
      }
      CERT_DestroyCertificate(cert);
    }
    if (context) NSS_ShutdownContext(context);
    return flags;
  }

  // Returns the first entry with that display name, or null. The pointer goes into `list`, which
  // has to stay alive and unchanged while the pointer is used.
  const CertificateEntry* find(const std::vector<CertificateEntry>& list, std::string_view name) {
    for (const CertificateEntry& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  ScratchDir home;
  std::string db;
  AppState state;
  CommandTable table = all_commands();
  // Has to stay below state and table, from which it is built: members are initialised in the
  // order of declaration and destroyed in reverse.
  InProcessCaller caller{state, table};
};

TEST_F(Database, MissingDatabaseIsMadePrivateAndEmpty) {
  // There is no make_database before this: listing has to create the directory and the database by
  // itself and give an empty array, not an error.
  const Reply reply = caller.call("list_certificates");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
  EXPECT_EQ(reply.json(), Json::array());
  struct stat st{};
  ASSERT_EQ(stat((home.path() + "/.pki/nssdb").c_str(), &st), 0);
  // Only the owner may enter the directory, which is to hold private keys. The mask drops the
  // file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(certutil("-L").find("Certificate Nickname"), std::string::npos);  // a database certutil reads
}

TEST_F(Database, SigningIdLifecycle) {
  make_database();
  // Read before the call, so that the start of the certificate can be bracketed between two clock
  // readings.
  const std::int64_t before = unix_now();
  const Reply made = caller.call("create_signing_id", {{"name", " Ann Example "}, {"organization", "Acme"}, {"email", "ann@example.org"}});
  ASSERT_EQ(made.kind(), Reply::Kind::json) << made.body();
  const Json entry = made.json();
  EXPECT_EQ(entry["name"], "Ann Example");
  EXPECT_EQ(entry["organization"], "Acme");
  EXPECT_EQ(entry["email"], "ann@example.org");
  EXPECT_EQ(entry["key"], "RSA 3072-bit");
  EXPECT_EQ(entry["usable"], true);
  EXPECT_EQ(entry["personal"], true);
  EXPECT_EQ(entry["self_signed"], true);
  // The start lies 300 seconds before the moment of making, so both bounds are shifted by that
  // much.
  EXPECT_GE(entry["not_before"].get<std::int64_t>(), before - 300);
  EXPECT_LE(entry["not_before"].get<std::int64_t>(), unix_now() - 300);
  // The end is counted from the moment of making: 157680000 seconds are 5 times 365 days, and the
  // 300 seconds by which the start is set back come on top.
  EXPECT_EQ(entry["not_after"].get<std::int64_t>() - entry["not_before"].get<std::int64_t>(), 157680000 + 300);
  const std::string id = entry["id"];

  // certutil sees the certificate under its nickname and the key under its name.
  const std::string certs = certutil("-L");
  std::smatch nick;
  // nick[0] is the whole nickname, nick[1] its sixteen digits. The name of the key carries the
  // same digits, which ties the two together for someone looking with the NSS tools.
  ASSERT_TRUE(std::regex_search(certs, nick, std::regex("Vellora signing ID #([0-9A-F]{16})"))) << certs;
  const std::string keys = certutil("-K");
  EXPECT_NE(keys.find("Vellora-" + nick[1].str()), std::string::npos) << keys;
  EXPECT_TRUE(std::regex_search(keys, std::regex("rsa .* Vellora-[0-9A-F]{16}"))) << keys;
  // openssl reads the certificate and finds it self-signed.
  ASSERT_TRUE(home.run("certutil -L -d " + db + " -n '" + nick[0].str() + "' -a > id.pem"));
  // openssl does not check the signature of a trusted self-signed certificate unless -check_ss_sig
  // is given; -partial_chain lets a certificate that is no CA stand as the trusted end.
  EXPECT_EQ(home.status("openssl verify -check_ss_sig -partial_chain -CAfile id.pem id.pem"), 0);
  EXPECT_TRUE(home.run("openssl x509 -in id.pem -noout -text | grep -q 'Digital Signature, Non Repudiation'"));

  const Reply list = caller.call("list_certificates");
  ASSERT_EQ(list.json().size(), 1u);
  // The reply to the creation and the later listing have to agree in every field, including those
  // derived from the nickname.
  EXPECT_EQ(list.json()[0], entry);

  // The signer finds it by its id and the signature verifies with its key.
  const Bytes message{'h', 'e', 'l', 'l', 'o'};
  // The signer holds the thumbprint, not the certificate; the same object is used again at the
  // end, after the deletion.
  StoreSigner signer{{}, *parse_thumbprint(id)};
  auto signature = sign_digest(signer, digest_parts(DigestAlgorithm::Sha256, {message}));
  ASSERT_TRUE(signature) << signature.error().detail;
  // An RSA signature is as long as the modulus: 3072 bits are 384 bytes.
  EXPECT_EQ(signature->size(), 384u);
  EXPECT_TRUE(openssl_verifies("id.pem", message, *signature));
  // The key is made sensitive and not extractable, while signing (above)
  // works with it.
  EXPECT_EQ(key_flags(nick[0].str()), (std::pair<bool, bool>{false, true}));

  // A second ID of another person gets its own nickname.
  ASSERT_EQ(caller.call("create_signing_id", {{"name", "Bob"}, {"organization", nullptr}}).kind(), Reply::Kind::json);
  EXPECT_EQ(caller.call("list_certificates").json().size(), 2u);

  // The id is matched by the bytes it stands for, so lower-case digits have to find the
  // certificate too.
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Reply removed = caller.call("delete_signing_id", {{"id", lower}});
  ASSERT_EQ(removed.kind(), Reply::Kind::json) << removed.body();
  EXPECT_EQ(removed.json(), nullptr);
  // Certificate and key must both be gone: a key left behind would not show in list_certificates.
  EXPECT_EQ(certutil("-L").find(nick[0].str()), std::string::npos);
  EXPECT_EQ(certutil("-K").find("Vellora-" + nick[1].str()), std::string::npos);
  const Json rest = caller.call("list_certificates").json();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["name"], "Bob");
  EXPECT_EQ(caller.call("delete_signing_id", {{"id", id}}).error(),
            (CommandError{ErrorCode::invalid_request, "no such certificate"}));
  // The certificate is looked up when signing, not when the signer is made, so the old signer
  // notices the removal.
  auto gone = sign_digest(signer, digest_parts(DigestAlgorithm::Sha256, {message}));
  EXPECT_EQ(gone.error(), (CommandError{ErrorCode::sign_certificate, "the certificate is no longer there"}));
}

TEST_F(Database, CommandRefusals) {
  make_database();
  // The name of the field comes back as the whole detail, as validate_signing_id_request gives it.
  EXPECT_EQ(caller.call("create_signing_id", {{"name", "Ann"}, {"email", "ann@"}}).error(),
            (CommandError{ErrorCode::invalid_request, "email"}));
  EXPECT_EQ(caller.call("create_signing_id", {{"organization", "Acme"}}).kind(), Reply::Kind::refusal);
  // A thumbprint is exactly 20 bytes: 38 digits make 19, 42 make 21, and the third text has 40
  // characters but a space among them. They are refused for their form, with another detail than
  // the well-formed but unknown id that follows.
  for (std::string id : {std::string(38, 'A'), std::string(42, 'A'), std::string(19, 'A') + " " + std::string(20, 'A')})
    EXPECT_EQ(caller.call("delete_signing_id", {{"id", id}}).error(), (CommandError{ErrorCode::invalid_request, "certificate"}));
  EXPECT_EQ(caller.call("delete_signing_id", {{"id", std::string(40, 'A')}}).error(),
            (CommandError{ErrorCode::invalid_request, "no such certificate"}));
  // The status of the pipeline is that of grep, so non-zero means that no such key was listed,
  // whatever certutil itself returns.
  EXPECT_NE(home.status("certutil -K -d " + db + " | grep -q Vellora-"), 0);  // no key left behind
}

TEST_F(Database, SigningIdWhoseKeyWasDeletedElsewhere) {
  make_database();
  const Reply made = caller.call("create_signing_id", {{"name", "Ann"}});
  ASSERT_EQ(made.kind(), Reply::Kind::json) << made.body();
  const std::string id = made.json()["id"];
  // certutil -F -k takes the key and leaves the certificate.
  std::smatch key;
  const std::string keys = certutil("-K");
  // certutil -K prints the id of the key as forty hex digits after its type, and -F -k needs that
  // id.
  ASSERT_TRUE(std::regex_search(keys, key, std::regex("rsa +([0-9a-f]{40})"))) << keys;
  ASSERT_TRUE(home.run("certutil -F -d " + db + " -k " + key[1].str()));
  // Confirms the state under test: the certificate is present, its key is gone. It has to stay
  // removable by its id all the same.
  ASSERT_NE(certutil("-L").find("Vellora signing ID"), std::string::npos);

  const Reply removed = caller.call("delete_signing_id", {{"id", id}});
  ASSERT_EQ(removed.kind(), Reply::Kind::json) << removed.body();
  EXPECT_EQ(certutil("-L").find("Vellora signing ID"), std::string::npos);
  EXPECT_EQ(caller.call("delete_signing_id", {{"id", id}}).error(),
            (CommandError{ErrorCode::invalid_request, "no such certificate"}));
}

TEST_F(Database, ImportedIdentities) {
  make_database();
  make_cert(home, "rsa", "/O=Org One/CN=Rita/emailAddress=rita@example.org", kSigningExt);
  make_cert(home, "ec", "/CN=Eve", kSigningExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  make_cert(home, "nokey", "/CN=Nora", kSigningExt);
  // Valid for a single day, and imported only after the first listing, so that the count of two
  // below holds.
  make_cert(home, "old", "/CN=Olga", kSigningExt, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "", "1");
  import_identity("rsa");
  import_identity("ec");
  // Adds the certificate without its key and with no trust flags.
  ASSERT_TRUE(home.run("certutil -A -d " + db + " -n nokey -t ,, -i nokey.pem"));

  auto list = list_signing_ids(unix_now());
  ASSERT_TRUE(list) << list.error().detail;
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(find(*list, "Nora"), nullptr);  // no key, never listed
  // With no key and a nickname that is not one of ours, this certificate is reported as absent.
  // Under a nickname of ours it would be removed even without a key, as
  // SigningIdWhoseKeyWasDeletedElsewhere shows.
  EXPECT_EQ(delete_signing_id_work(hex_upper(digest_parts(DigestAlgorithm::Sha1, {load_pem(home, "nokey").der}))).error(),
            (CommandError{ErrorCode::invalid_request, "no such certificate"}));
  const CertificateEntry* rsa = find(*list, "Rita");
  const CertificateEntry* ec = find(*list, "Eve");
  ASSERT_TRUE(rsa && ec);
  // The listed entry must equal the one certificate_entry computes from the file and the nickname,
  // so the way through the database loses nothing.
  EXPECT_EQ(*rsa, certificate_entry(load_pem(home, "rsa"), "rsa", unix_now()));
  EXPECT_TRUE(rsa->usable && !rsa->personal && rsa->self_signed);
  EXPECT_EQ(rsa->organization, "Org One");
  EXPECT_EQ(ec->key, "ECDSA P-256");
  EXPECT_TRUE(ec->usable);

  // An expired identity is listed, not usable.
  import_identity("old");
  // The time is a parameter: three days ahead, the one-day certificate has run out. The result
  // goes into a variable of its own because rsa and ec still point into list.
  auto later = list_signing_ids(unix_now() + 3 * 86400);
  ASSERT_TRUE(later);
  const CertificateEntry* old = find(*later, "Olga");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->expired && !old->usable);

  // Certificates not made by us are never removed.
  EXPECT_EQ(caller.call("delete_signing_id", {{"id", rsa->id}}).error(),
            (CommandError{ErrorCode::not_allowed, "only signing IDs made by Vellora can be removed here"}));
  EXPECT_NE(certutil("-K").find("rsa"), std::string::npos);

  // Both keys sign; the ECDSA signature comes back as DER.
  const Bytes message{'d', 'o', 'c'};
  for (const auto& [entry, pem] : {std::pair{rsa, "rsa.pem"}, std::pair{ec, "ec.pem"}}) {
    auto signature = sign_digest({{}, *parse_thumbprint(entry->id)}, digest_parts(DigestAlgorithm::Sha256, {message}));
    ASSERT_TRUE(signature) << signature.error().detail;
    EXPECT_TRUE(openssl_verifies(pem, message, *signature)) << pem;
    // PKCS#11 gives an ECDSA signature as r and s side by side, while CMS and openssl want a
    // SEQUENCE (30) of two integers. Reading it exactly also shows that no bytes follow.
    if (entry == ec) {
      ASSERT_TRUE(der_read_exact(*signature));
      EXPECT_EQ(der_read_exact(*signature)->tag, 0x30);
    }
  }
}

// One chain of three certificates goes through changing trust flags, and the trust store is loaded
// anew after each round to see in which list a certificate lands.
TEST_F(Database, TrustFlagsMoveCertificates) {
  make_database();
  make_cert(home, "root", "/CN=Test Root", kCaExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "", "3650");
  make_cert(home, "inter", "/CN=Test Intermediate", kCaExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "root");
  make_cert(home, "leaf", "/CN=Signer", kSigningExt, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "inter");
  const Certificate root = load_pem(home, "root"), inter = load_pem(home, "inter"), leaf = load_pem(home, "leaf");
  auto contains = [](const std::vector<Certificate>& list, const Certificate& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  const std::int64_t now = unix_now();

  // The flags are three groups parted by commas. C in the first marks a trusted CA and makes root
  // an anchor; empty groups express no trust either way and make inter an intermediate.
  ASSERT_TRUE(home.run("certutil -A -d " + db + " -n root -t C,, -i root.pem"));
  ASSERT_TRUE(home.run("certutil -A -d " + db + " -n inter -t ,, -i inter.pem"));
  TrustStore trust = load_trust_store();
  EXPECT_TRUE(contains(trust.anchors, root));
  EXPECT_TRUE(contains(trust.intermediates, inter));
  EXPECT_FALSE(contains(trust.intermediates, root));
  EXPECT_TRUE(trust.disallowed.empty());
  EXPECT_GT(trust.anchors.size(), 10u);  // the system bundle is there too
  EXPECT_TRUE(is_trusted_at(leaf, trust, now));
  // Unlike the trust store, this gives what the database itself holds, without the system bundle.
  // None of the three certificates has its key there, so `my` stays empty.
  EXPECT_EQ(read_system_store(StoreName::root), std::vector<Certificate>{root});
  EXPECT_TRUE(read_system_store(StoreName::my).empty());

  // The anchor lookup names the root that issued the last certificate.
  EXPECT_EQ(windows_anchor_lookup({leaf, inter}), root);
  EXPECT_EQ(windows_anchor_lookup({leaf}), std::nullopt);
  EXPECT_EQ(windows_anchor_lookup({}), std::nullopt);
  // The same lookup over anchors loaded once answers from them alone.
  const AnchorLookup loaded = anchor_lookup_over({root});
  EXPECT_EQ(loaded({leaf, inter}), root);
  EXPECT_EQ(loaded({leaf}), std::nullopt);
  // root is an anchor in the database at this point, so an empty answer shows that the database is
  // not asked.
  EXPECT_EQ(anchor_lookup_over({})({leaf, inter}), std::nullopt);

  // Distrusting the intermediate breaks every path through it, even one
  // whose intermediate comes from elsewhere.
  ASSERT_TRUE(home.run("certutil -M -d " + db + " -n inter -t p,p,p"));
  trust = load_trust_store();
  EXPECT_TRUE(contains(trust.disallowed, inter));
  EXPECT_FALSE(contains(trust.intermediates, inter));
  // Adds inter as a message that brings its own certificates would. The path then has to fail
  // because of the disallowed list, not for want of the intermediate.
  TrustStore with_message_certs = trust;
  with_message_certs.intermediates.push_back(inter);
  EXPECT_FALSE(is_trusted_at(leaf, with_message_certs, now));

  // Distrusting the root takes it out of the anchors.
  ASSERT_TRUE(home.run("certutil -M -d " + db + " -n inter -t ,, && certutil -M -d " + db + " -n root -t p,p,p"));
  trust = load_trust_store();
  EXPECT_FALSE(contains(trust.anchors, root));
  EXPECT_TRUE(contains(trust.disallowed, root));
  EXPECT_TRUE(contains(trust.intermediates, inter));
  EXPECT_FALSE(is_trusted_at(leaf, trust, now));
  // The lookup works on the current trust flags: the same question was answered with root before
  // they changed.
  EXPECT_EQ(windows_anchor_lookup({leaf, inter}), std::nullopt);
  EXPECT_EQ(read_system_store(StoreName::disallowed), std::vector<Certificate>{root});
}

TEST_F(Database, PasswordDialog) {
  // The file ends in a newline, which the tools do not take as part of the password, hence the
  // answers without one below.
  home.write("pw.txt", Bytes{'s', '3', 'c', 'r', 'e', 't', '\n'});
  make_database("pw.txt");
  make_cert(home, "rsa", "/CN=Locked", kSigningExt);
  import_identity("rsa", "pw.txt");

  // No prompt is installed yet, so listing has to work on a locked database without the password.
  auto list = list_signing_ids(unix_now());
  ASSERT_TRUE(list) << list.error().detail;
  ASSERT_EQ(list->size(), 1u);
  const StoreSigner signer{{}, *parse_thumbprint((*list)[0].id)};
  const Bytes message{'x'};
  const Bytes digest = digest_parts(DigestAlgorithm::Sha256, {message});

  // No dialog at hand: nothing can unlock the key.
  EXPECT_EQ(sign_digest(signer, digest).error().code, ErrorCode::cancelled);

  // The user cancels.
  std::atomic<int> asked = 0;
  set_password_prompt([&](PasswordRequest, PasswordAnswer answer) {
    ++asked;
    answer(std::nullopt);
  });
  EXPECT_EQ(sign_digest(signer, digest).error(),
            (CommandError{ErrorCode::cancelled, "the private key could not be used (is the token plugged in?): cancelled"}));
  // A cancel is final: the dialog must not come back after it.
  EXPECT_EQ(asked, 1);

  // A dialog that is dropped unanswered counts as a cancel.
  set_password_prompt([](PasswordRequest, PasswordAnswer) {});
  EXPECT_EQ(sign_digest(signer, digest).error().code, ErrorCode::cancelled);

  // A wrong answer first, then the right one, given from another thread.
  std::vector<PasswordRequest> requests;
  set_password_prompt([&](PasswordRequest request, PasswordAnswer answer) {
    requests.push_back(request);
    // The prompt returns before the answer is given, so sign_digest has to wait for it. A detached
    // thread must own what it uses, here the moved answer and a copy of the flag; mutable lets it
    // call the answer it owns.
    std::thread([answer = std::move(answer), retry = request.retry]() mutable {
      answer(retry ? "s3cret" : "wrong");
    }).detach();
  });
  auto signature = sign_digest(signer, digest);
  ASSERT_TRUE(signature) << signature.error().detail;
  // One request for the wrong password and one for the right one; the second is marked as a retry,
  // so that a dialog can say so.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].retry);
  EXPECT_TRUE(requests[1].retry);
  EXPECT_FALSE(requests[0].token.empty());
  EXPECT_TRUE(openssl_verifies("rsa.pem", message, *signature));

  // Always wrong: the asking ends with a failure, not a loop.
  requests.clear();
  set_password_prompt([&](PasswordRequest request, PasswordAnswer answer) {
    requests.push_back(request);
    answer("wrong");
  });
  auto refused = sign_digest(signer, digest);
  ASSERT_FALSE(refused);
  // Wrong passwords give sign_failed, kept apart from the cancelled of the cases above.
  EXPECT_EQ(refused.error().code, ErrorCode::sign_failed);
  EXPECT_TRUE(refused.error().detail.starts_with("the private key could not be used (is the token plugged in?): "))
      << refused.error().detail;
  // The asking stops after the third wrong answer.
  EXPECT_EQ(requests.size(), 3u);

  // Making a signing ID in a locked database asks too.
  set_password_prompt([](PasswordRequest, PasswordAnswer answer) { answer("s3cret"); });
  auto made = create_signing_id_work("Ann", std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error().detail;
  EXPECT_NE(certutil("-K -f pw.txt").find("Vellora-"), std::string::npos);
  // The prompt is still installed, so a request for the password during the deletion gets the
  // right answer. The imported key stays, which leaves certutil -K something to list.
  ASSERT_TRUE(delete_signing_id_work(made->id));
  EXPECT_EQ(certutil("-K -f pw.txt").find("Vellora-"), std::string::npos);
}

}  // namespace
}  // namespace vl
