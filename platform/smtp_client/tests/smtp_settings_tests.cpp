// The settings as a transfer takes them: the hash the outbox stores for
// them (it must never change for the same settings, or held entries would
// wake or stay asleep wrongly after an update), the texts they are given,
// the envelope made of them and a mail, and which refusal a send reports.

#include "smtp_envelope_t.h"
#include "smtp_error_t.h"
#include "smtp_outbox_worker_t.h"
#include "smtp_setting_text_t.h"
#include "smtp_settings_t.h"
#include "smtp_transfer_t.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Sets the two texts as the client's setters take them.
void setTexts(smtp_settings_t& s, QString const& connection, QString const& auth) {
    // Going through the setters keeps the text as given beside the parsed value. Assigning the
    // enums directly would lose an unknown text, which the hash rows need.
    smtp_setting_text_t::setConnectionType(s, connection);
    smtp_setting_text_t::setAuthMethod(s, auth);
}

// LIBSMTP_CA_FILE takes the place of the settings' CA file in the hash:
// unset for a test, put back after.
class ca_file_unset_t {
public:
    // Both members are needed because qgetenv gives an empty array for an unset variable and for
    // an empty one alike. They are read before the body removes the variable.
    ca_file_unset_t() : saved_(qgetenv("LIBSMTP_CA_FILE")), had_(qEnvironmentVariableIsSet("LIBSMTP_CA_FILE")) {
        qunsetenv("LIBSMTP_CA_FILE");
    }
    // A variable that was not set before stays unset and does not come back as an empty one.
    ~ca_file_unset_t() {
        if (had_) qputenv("LIBSMTP_CA_FILE", saved_);
    }

private:
    QByteArray saved_;
    bool had_;
};

}  // namespace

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
    // Fills every field from the row except the CA file and compares the hash as lower-case hex.
    hash_row_t const& r = GetParam();
    // Has to be built before the hash is taken and live until after it; the environment belongs to
    // the whole process.
    ca_file_unset_t const unset;
    smtp_settings_t s;
    s.host = QString::fromUtf8(r.host);
    s.port = r.port;
    setTexts(s, QString::fromUtf8(r.connection), QString::fromUtf8(r.auth));
    s.user = QString::fromUtf8(r.user);
    s.password = QString::fromUtf8(r.password);
    // A fixed path that is not expected to exist, so that nothing on the machine running the test
    // has a part in the result.
    s.caFile = QStringLiteral("/nonexistent/ca.pem");
    s.clientName = QString::fromUtf8(r.clientName);
    s.sender = QString::fromUtf8(r.sender);
    // A fixed salt, without which no result could be written down in the table.
    QByteArray const hash = smtp_outbox_worker_t::settingsHash(s, QByteArrayLiteral("pinned salt"));
    EXPECT_EQ(hash.toHex().toStdString(), std::string(r.hex));
}

// The NUL after each field keeps neighbours apart: "ab" and "c" do not hash like "a" and "bc", and
// an empty field still leaves its mark. The order of the fields is therefore part of the stored
// form as well. The password with \xc3\xa9 pins the use of UTF-8 for text outside ASCII. The last
// two rows use a connection text that parses to invalid, so the hash has to come from the text and
// not from the enum.
INSTANTIATE_TEST_SUITE_P(table, smtp_settings_hash,
    ::testing::Values(hash_row_t{"tcp_auto", "smtp.example.org", 25, "TCP", "AUTO", "", "", "", "",
                          "0f694c10bd3932aee49ea1a2b1037f1c9d29372666b112e26d5b52f3efbb81c4"},
        hash_row_t{"starttls_plain", "mail.example.net", 587, "STARTTLS", "PLAIN", "alarm@example.net", "s3cr\xc3\xa9t",
            "panel.example.net", "alarm@example.net",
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

// --- the texts of the connection type and the authentication method ---------------------------

struct setting_text_row_t {
    const char* name;
    // Chooses which of the two settings the row varies; the other keeps a value that is accepted.
    bool connection;  // else the authentication method
    const char* text;
    // Held as an int so that one column serves both enums.
    int parsed;           // the enum's value
    const char* refusal;  // checkSettings' text; null: accepted
};

void PrintTo(setting_text_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_setting_texts : public ::testing::TestWithParam<setting_text_row_t> {};

// C and A each take one enum type, so a row that mixes up the two settings does not compile.
constexpr int C(smtp_connection_type_t t) { return int(t); }
constexpr int A(smtp_auth_method_t m) { return int(m); }

// Each text parses once to its value, renders back to itself (an unknown
// one too, as given), and an unknown one is refused with its own text.
TEST_P(smtp_setting_texts, parse_render_back_and_refuse_the_unknown) {
    setting_text_row_t const& r = GetParam();
    QString const text = QString::fromUtf8(r.text);
    smtp_settings_t s;
    s.host = QStringLiteral("smtp.example.org");
    s.user = QStringLiteral("u@example.org");  // every method may log in
    // A valid base for the authentication rows; the connection rows overwrite it. No password is
    // set, so TCP is not refused for sending one in the clear.
    smtp_setting_text_t::setConnectionType(s, QStringLiteral("TCP"));
    if (r.connection) {
        // The name connectionType is overloaded: given a text it parses, given the settings it
        // returns the text they hold.
        EXPECT_EQ(int(smtp_setting_text_t::connectionType(text)), r.parsed);
        smtp_setting_text_t::setConnectionType(s, text);
        EXPECT_EQ(int(s.connectionType), r.parsed);
        EXPECT_EQ(smtp_setting_text_t::connectionType(s), text);
        // An invalid enum value no longer knows which text it came from, so name() gives an empty
        // string for it, while the settings still return the text as given.
        bool const known = s.connectionType != smtp_connection_type_t::invalid;
        EXPECT_EQ(smtp_setting_text_t::name(s.connectionType), known ? text : QString());
    } else {
        // The same four checks as for the connection type, on the other pair of setters.
        EXPECT_EQ(int(smtp_setting_text_t::authMethod(text)), r.parsed);
        smtp_setting_text_t::setAuthMethod(s, text);
        EXPECT_EQ(int(s.authMethod), r.parsed);
        EXPECT_EQ(smtp_setting_text_t::authMethod(s), text);
        bool const known = s.authMethod != smtp_auth_method_t::invalid;
        EXPECT_EQ(smtp_setting_text_t::name(s.authMethod), known ? text : QString());
    }
    QString why;
    // checkSettings looks at the settings alone and returns an error value, with the wording in
    // why. Both are compared, because the wording is what a user gets to read.
    int const v = smtp_transfer_t::checkSettings(s, &why);
    if (r.refusal) {
        EXPECT_EQ(v, int(smtp_error_t::InvalidSettings));
        EXPECT_EQ(why.toStdString(), std::string(r.refusal));
    } else {
        EXPECT_EQ(v, int(smtp_error_t::NoError)) << why.toStdString();
    }
}

using CT = smtp_connection_type_t;
using AM = smtp_auth_method_t;

// The match is exact: other case, a leading space or an underscore in place of the hyphen all make
// the text unknown, and TLS is no other name for SSL. The refusal quotes the text unchanged, so "
// TCP" shows its space. Row names become test names and may hold only letters, digits and
// underscores, hence CRAM_MD5 for "CRAM-MD5". An empty text is unknown too and does not stand for
// a default.
INSTANTIATE_TEST_SUITE_P(table, smtp_setting_texts,
    ::testing::Values(setting_text_row_t{"TCP", true, "TCP", C(CT::tcp), nullptr},
        setting_text_row_t{"STARTTLS", true, "STARTTLS", C(CT::starttls), nullptr},
        setting_text_row_t{"SSL", true, "SSL", C(CT::ssl), nullptr},
        setting_text_row_t{
            "tcp", true, "tcp", C(CT::invalid), "unknown connection type \"tcp\" (expected TCP, STARTTLS or SSL)"},
        setting_text_row_t{"StartTls", true, "StartTls", C(CT::invalid),
            "unknown connection type \"StartTls\" (expected TCP, STARTTLS or SSL)"},
        setting_text_row_t{
            "ssl", true, "ssl", C(CT::invalid), "unknown connection type \"ssl\" (expected TCP, STARTTLS or SSL)"},
        setting_text_row_t{
            "TLS", true, "TLS", C(CT::invalid), "unknown connection type \"TLS\" (expected TCP, STARTTLS or SSL)"},
        setting_text_row_t{"padded_TCP", true, " TCP", C(CT::invalid),
            "unknown connection type \" TCP\" (expected TCP, STARTTLS or SSL)"},
        setting_text_row_t{"empty_connection", true, "", C(CT::invalid),
            "unknown connection type \"\" (expected TCP, STARTTLS or SSL)"},
        setting_text_row_t{"AUTO", false, "AUTO", A(AM::automatic), nullptr},
        setting_text_row_t{"PLAIN", false, "PLAIN", A(AM::plain), nullptr},
        setting_text_row_t{"LOGIN", false, "LOGIN", A(AM::login), nullptr},
        setting_text_row_t{"CRAM_MD5", false, "CRAM-MD5", A(AM::cram_md5), nullptr},
        setting_text_row_t{"XOAUTH2", false, "XOAUTH2", A(AM::xoauth2), nullptr},
        setting_text_row_t{"NONE", false, "NONE", A(AM::none), nullptr},
        setting_text_row_t{"auto", false, "auto", A(AM::invalid),
            "unknown authentication method \"auto\" (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or NONE)"},
        setting_text_row_t{"plain", false, "plain", A(AM::invalid),
            "unknown authentication method \"plain\" (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or NONE)"},
        setting_text_row_t{"cram_md5_lower", false, "cram-md5", A(AM::invalid),
            "unknown authentication method \"cram-md5\" (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or "
            "NONE)"},
        setting_text_row_t{"underscore", false, "CRAM_MD5", A(AM::invalid),
            "unknown authentication method \"CRAM_MD5\" (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or "
            "NONE)"},
        setting_text_row_t{"MD5", false, "MD5", A(AM::invalid),
            "unknown authentication method \"MD5\" (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or NONE)"},
        setting_text_row_t{"empty_auth", false, "", A(AM::invalid),
            "unknown authentication method \"\" (expected AUTO, PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or NONE)"}),
    [](::testing::TestParamInfo<setting_text_row_t> const& i) { return std::string(i.param.name); });

// --- the envelope of a mail and the settings ----------------------------------------------------

struct envelope_row_t {
    const char* name;
    const char* mailSender;      // the message's From address
    const char* settingsSender;  // settings.sender
    const char* user;            // settings.user
    std::vector<const char*> to;
    std::vector<const char*> ccn;
    int value;                            // the refusal; 0: none
    const char* text;                     // its text
    const char* sender;                   // the envelope sender when not refused
    std::vector<const char*> recipients;  // in envelope order, when not refused
    // Set in one row only: no sender can be found, yet the recipients are in order.
    bool needsSender;
    // Kept apart from value because a missing or bad sender is reported first and would hide what
    // is wrong with the recipients.
    int recipientsValue;  // what the recipients alone say
};

void PrintTo(envelope_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_envelope_of_mail : public ::testing::TestWithParam<envelope_row_t> {};

// Builds an envelope from settings and a mail, then asks checkEnvelope the same question, so that
// the two ways in cannot come to different verdicts.
TEST_P(smtp_envelope_of_mail, is_checked_once_into_an_envelope_or_a_refusal) {
    envelope_row_t const& r = GetParam();
    smtp_settings_t s;
    s.sender = QString::fromUtf8(r.settingsSender);
    s.user = QString::fromUtf8(r.user);
    smtp_mail_t m;
    m.subject = QStringLiteral("Envelope");
    m.sender = {QString::fromUtf8(r.mailSender), QStringLiteral("Alarm")};
    for (const char* a : r.to) m.to.push_back({QString::fromUtf8(a), {}});
    for (const char* a : r.ccn) m.ccn.push_back({QString::fromUtf8(a), {}});
    m.html = QStringLiteral("<p>envelope</p>");

    smtp_envelope_t const e = smtp_envelope_t::of(s, m);
    EXPECT_EQ(e.refusal().value, r.value);
    EXPECT_EQ(e.refusal().text.toStdString(), std::string(r.text));
    // ok() must agree with the refusal value, where 0 means that the envelope can be used.
    EXPECT_EQ(e.ok(), r.value == 0);
    EXPECT_EQ(e.needsSender(), r.needsSender);
    EXPECT_EQ(e.recipientsRefusal().value, r.recipientsValue);
    // After a refusal the sender and recipients are not compared, so nothing may be relied on
    // there.
    if (r.value == 0) {
        EXPECT_EQ(e.sender().toStdString(), std::string(r.sender));
        ASSERT_EQ(e.recipients().size(), int(r.recipients.size()));
        for (int i = 0; i < e.recipients().size(); ++i) {
            EXPECT_EQ(e.recipients()[i].address.toStdString(), std::string(r.recipients[size_t(i)]));
            // For a mail the positions simply count from 0 across To and then the blind copies: t1
            // is 0, t2 is 1 and b1 is 2.
            EXPECT_EQ(e.recipients()[i].position, i);
        }
    }

    // The outbox's intake asks through the old entry point: the same verdict.
    QString sender, why;
    QStringList recipients;
    EXPECT_EQ(smtp_transfer_t::checkEnvelope(s, m, &sender, &recipients, &why), r.value);
    EXPECT_EQ(why.toStdString(), std::string(r.text));
    // The out parameters are compared only on success, like the envelope's own fields above.
    if (r.value == 0) {
        EXPECT_EQ(sender, e.sender());
        EXPECT_EQ(recipients, e.addresses());
    }
}

using E = smtp_error_t;

// The sender is the message's own, else the one in the settings, else the user name if that is an
// address; "alarm" is not. Sender trouble is reported ahead of recipient trouble, and needsSender
// stays false if the recipients are bad or absent as well. Among several bad recipients only the
// first is named: "bad one", not "worse" from the blind copies. An address with a line break
// inside is refused, which keeps it from splitting an SMTP command in two.
INSTANTIATE_TEST_SUITE_P(table, smtp_envelope_of_mail,
    ::testing::Values(
        envelope_row_t{"message_sender_first", "alarm@example.org", "settings@example.org", "user@example.org",
            {"a@example.org"}, {}, 0, "", "alarm@example.org", {"a@example.org"}, false, 0},
        envelope_row_t{"settings_sender_next", "", "settings@example.org", "user@example.org", {"a@example.org"}, {}, 0,
            "", "settings@example.org", {"a@example.org"}, false, 0},
        envelope_row_t{"user_name_last", "", "", "user@example.org", {"a@example.org"}, {}, 0, "", "user@example.org",
            {"a@example.org"}, false, 0},
        envelope_row_t{"to_then_blind_copies", "alarm@example.org", "", "", {"t1@example.org", "t2@example.org"},
            {"b1@example.org"}, 0, "", "alarm@example.org", {"t1@example.org", "t2@example.org", "b1@example.org"},
            false, 0},
        envelope_row_t{"no_sender_user_not_an_address", "", "", "alarm", {"a@example.org"}, {}, E::MissingSender,
            "the message has no sender address and the user name is not an e-mail address", "", {}, true, 0},
        envelope_row_t{"no_sender_and_a_bad_recipient", "", "", "", {"not an address"}, {}, E::MissingSender,
            "the message has no sender address and the user name is not an e-mail address", "", {}, false,
            E::InvalidAddress},
        envelope_row_t{"no_sender_and_no_recipients", "", "", "", {}, {}, E::MissingSender,
            "the message has no sender address and the user name is not an e-mail address", "", {}, false,
            E::NoRecipients},
        envelope_row_t{"bad_sender_before_bad_recipients", "alarm at example.org", "", "", {"nope"}, {},
            E::InvalidAddress, "invalid sender address \"alarm at example.org\"", "", {}, false, E::InvalidAddress},
        envelope_row_t{"bad_settings_sender", "", "line\r\nbreak@example.org", "", {"a@example.org"}, {},
            E::InvalidAddress, "invalid sender address \"line\r\nbreak@example.org\"", "", {}, false, 0},
        envelope_row_t{"first_bad_recipient_named", "alarm@example.org", "", "", {"a@example.org", "bad one"},
            {"worse"}, E::InvalidAddress, "invalid recipient address \"bad one\"", "", {}, false, E::InvalidAddress},
        envelope_row_t{"bad_blind_copy", "alarm@example.org", "", "", {"a@example.org"}, {"a@"}, E::InvalidAddress,
            "invalid recipient address \"a@\"", "", {}, false, E::InvalidAddress},
        envelope_row_t{"no_recipients", "alarm@example.org", "", "", {}, {}, E::NoRecipients,
            "the message has no recipients", "", {}, false, E::NoRecipients}),
    [](::testing::TestParamInfo<envelope_row_t> const& i) { return std::string(i.param.name); });

// A message composed before: its sender as given (no fallback), every
// address checked for form, the caller's positions kept.
TEST(smtp_envelope_of_message, checks_the_given_envelope_and_keeps_positions) {
    // Only the envelope is under test here, so one small message serves all the rows.
    QByteArray const message("Subject: x\r\n\r\nbody\r\n");
    struct row_t {
        const char* name;
        const char* sender;
        QStringList recipients;
        int value;
        const char* text;
    };
    for (row_t const& r : {
             row_t{"fine", "alarm@example.org", {QStringLiteral("a@example.org")}, 0, ""},
             row_t{"empty_sender", "", {QStringLiteral("a@example.org")}, E::InvalidAddress,
                 "invalid sender address \"\""},
             row_t{"bad_recipient", "alarm@example.org", {QStringLiteral("a@example.org"), QStringLiteral("b")},
                 E::InvalidAddress, "invalid recipient address \"b\""},
             row_t{"none", "alarm@example.org", {}, E::NoRecipients, "the message has no recipients"},
         }) {
        // With the sender passed in there are no settings to fall back on, so an empty one is
        // InvalidAddress and not MissingSender, and needsSender() stays false.
        smtp_envelope_t const e = smtp_envelope_t::of(QString::fromUtf8(r.sender), r.recipients, message);
        EXPECT_EQ(e.refusal().value, r.value) << r.name;
        EXPECT_EQ(e.refusal().text.toStdString(), std::string(r.text)) << r.name;
        EXPECT_FALSE(e.needsSender()) << r.name;
    }
    // This overload takes each address with a position of the caller's. 3 and 7 have to come back
    // as they are, not renumbered to 0 and 1, so that a caller sending to part of a longer list
    // can match the results to it.
    smtp_envelope_t const kept = smtp_envelope_t::of(QStringLiteral("alarm@example.org"),
        {{QStringLiteral("a@example.org"), 3}, {QStringLiteral("b@example.org"), 7}}, message);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.recipients()[0].position, 3);
    EXPECT_EQ(kept.recipients()[1].position, 7);
    // The message passes through byte for byte; making the envelope does not touch its line ends.
    EXPECT_EQ(kept.message(), message);
}

// --- which refusal a send reports -----------------------------------------------------------------

struct order_row_t {
    // Each row also lacks recipients, so every text but the last shows a settings refusal winning
    // over the envelope's.
    const char* name;
    const char* host;
    const char* connection;
    const char* caFile;
    const char* password;
    int value;
    const char* text;
};

void PrintTo(order_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_refusal_order : public ::testing::TestWithParam<order_row_t> {};

// The settings' refusals come before the envelope's, as they always did:
// a host that fixes its settings learns about its mail next. Nothing here
// reaches the network (the hosts are never connected to).
TEST_P(smtp_refusal_order, settings_then_the_envelope) {
    order_row_t const& r = GetParam();
    smtp_settings_t s;
    s.host = QString::fromUtf8(r.host);
    smtp_setting_text_t::setConnectionType(s, QString::fromUtf8(r.connection));
    // With a user name set and the method left to choose, a password in the row would be sent, and
    // that is what the clear-text refusal depends on.
    s.authMethod = smtp_auth_method_t::automatic;
    s.user = QStringLiteral("u@example.org");
    s.password = QString::fromUtf8(r.password);
    s.caFile = QString::fromUtf8(r.caFile);
    // Short limits, so that a refusal that fails to come ends the test within about 2 s instead of
    // hanging on a connection.
    s.connectSeconds = 1;
    s.totalSeconds = 2;
    smtp_mail_t m;  // no recipients: the envelope is refused
    m.sender = {QStringLiteral("alarm@example.org"), {}};
    m.html = QStringLiteral("<p>order</p>");
    // The CA file refusal must name the path from the row, so LIBSMTP_CA_FILE has to be out of the
    // way before send().
    ca_file_unset_t const unset;
    smtp_outcome_t const o = smtp_transfer_t(s).send(m);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, r.value);
    // The stage none shows that the refusal came before any SMTP step began.
    EXPECT_EQ(o.stage, smtp_stage_t::none);
    EXPECT_EQ(o.message.toStdString(), std::string(r.text));
}

INSTANTIATE_TEST_SUITE_P(table, smtp_refusal_order,
    ::testing::Values(order_row_t{"settings_first", "smtp.example.org", "TLS", "", "", E::InvalidSettings,
                          "unknown connection type \"TLS\" (expected TCP, STARTTLS or SSL)"},
        order_row_t{"ca_file_next", "smtp.example.org", "STARTTLS", "/nonexistent/ca.pem", "", E::CaFileMissing,
            "CA file \"/nonexistent/ca.pem\" is missing or unreadable; certificates cannot be verified"},
        order_row_t{"password_in_the_clear_next", "192.0.2.7", "TCP", "", "secret", E::PlaintextPasswordRefused,
            "refusing to send the password to 192.0.2.7 without TLS: use STARTTLS or SSL"},
        order_row_t{"then_the_envelope", "192.0.2.7", "TCP", "", "", E::NoRecipients, "the message has no recipients"}),
    [](::testing::TestParamInfo<order_row_t> const& i) { return std::string(i.param.name); });
