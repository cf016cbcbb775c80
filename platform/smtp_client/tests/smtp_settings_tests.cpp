// The settings as a transfer takes them: the hash the outbox stores for
// them (it must never change for the same settings, or held entries would
// wake or stay asleep wrongly after an update).

#include "smtp_outbox_worker_t.h"
#include "smtp_settings_t.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Sets the two texts as the client's setters take them.
void setTexts(smtp_settings_t& s, QString const& connection, QString const& auth) {
    s.connectionType = connection;
    s.authMethod = auth;
}

// LIBSMTP_CA_FILE takes the place of the settings' CA file in the hash:
// unset for a test, put back after.
class ca_file_unset_t {
public:
    ca_file_unset_t() : saved_(qgetenv("LIBSMTP_CA_FILE")), had_(qEnvironmentVariableIsSet("LIBSMTP_CA_FILE")) {
        qunsetenv("LIBSMTP_CA_FILE");
    }
    ~ca_file_unset_t() {
        if (had_) qputenv("LIBSMTP_CA_FILE", saved_);
    }

private:
    QByteArray saved_;
    bool had_;
};

} // namespace

// --- the stored settings hash -----------------------------------------------------------------

struct hash_row_t {
    const char* name;
    const char* host;
    int port;
    const char* connection;
    const char* auth;
    const char* user;
    const char* password;
    const char* clientName;
    const char* sender;
    const char* hex;  // SHA-256 of the salt and each field's UTF-8 with a NUL after it
};

void PrintTo(hash_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_settings_hash : public ::testing::TestWithParam<hash_row_t> {};

// Pinned from outside the code (the fields' bytes hashed by hand): an
// outbox file written by an earlier build must keep matching.
TEST_P(smtp_settings_hash, is_pinned_for_fixed_settings_and_salt) {
    hash_row_t const& r = GetParam();
    ca_file_unset_t const unset;
    smtp_settings_t s;
    s.host = QString::fromUtf8(r.host);
    s.port = r.port;
    setTexts(s, QString::fromUtf8(r.connection), QString::fromUtf8(r.auth));
    s.user = QString::fromUtf8(r.user);
    s.password = QString::fromUtf8(r.password);
    s.caFile = QStringLiteral("/nonexistent/ca.pem");
    s.clientName = QString::fromUtf8(r.clientName);
    s.sender = QString::fromUtf8(r.sender);
    QByteArray const hash = smtp_outbox_worker_t::settingsHash(s, QByteArrayLiteral("pinned salt"));
    EXPECT_EQ(hash.toHex().toStdString(), std::string(r.hex));
}

INSTANTIATE_TEST_SUITE_P(
    table, smtp_settings_hash,
    ::testing::Values(
        hash_row_t{"tcp_auto", "smtp.example.org", 25, "TCP", "AUTO", "", "", "", "",
                   "0f694c10bd3932aee49ea1a2b1037f1c9d29372666b112e26d5b52f3efbb81c4"},
        hash_row_t{"starttls_plain", "mail.example.net", 587, "STARTTLS", "PLAIN", "alarm@example.net",
                   "s3cr\xc3\xa9t", "panel.example.net", "alarm@example.net",
                   "c03c22ffb43231c97daf43f3a55d10418ca82271c1257942c90015bbbce0ef1e"},
        hash_row_t{"ssl_xoauth2", "smtp.example.org", 465, "SSL", "XOAUTH2", "a@example.org", "tok", "", "",
                   "ffc24bdfdb13a20aaf076015e665098b1ba456b1fa3612e55578793eadc0b007"},
        hash_row_t{"tcp_login", "smtp.example.org", 25, "TCP", "LOGIN", "u", "p", "", "",
                   "8f0dfc06e7705e6b5ee1ac3f5937dae275e8bf17b61ca3f9796b6af0fe349cfe"},
        hash_row_t{"tcp_cram_md5", "smtp.example.org", 25, "TCP", "CRAM-MD5", "u", "p", "", "",
                   "06016fc62128ced6f410ab99a5079329fe80fd0158fe95f83f4d5b3c613d1c0c"},
        // Texts a send refuses still hash as they were given.
        hash_row_t{"unknown_texts", "smtp.example.org", 25, "TLS", "plain", "", "", "", "",
                   "606f8c4f2fe18fe0e7a07f1195ed60d638e97034d51903e19b3a9d74cb83b1ba"},
        hash_row_t{"empty_connection_none", "smtp.example.org", 25, "", "NONE", "", "", "", "",
                   "189c5ae8009c2d6603d91d08ba9bc8bb29101ba8e828b706bad419e7b245cfcf"}),
    [](::testing::TestParamInfo<hash_row_t> const& i) { return std::string(i.param.name); });
