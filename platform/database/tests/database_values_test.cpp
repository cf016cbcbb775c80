// What is stored comes back, in memory after the write and from the file
// after reopening it; what is not stored gives the defaults.
#include "database_fixture_t.h"

namespace database_test {
namespace {

// Pins the values a caller gets before anything is stored. A change to a default in the code has
// to be repeated here.
TEST_F(database_fixture_t, NewFileGivesTheDefaults) {
    auto db = open();
    EXPECT_EQ(storedSMTP(*db), ps_smtp_notify_t());
    EXPECT_EQ(storedSMTP(*db).getServer(), "localhost");
    EXPECT_EQ(storedSMTP(*db).getPort(), 25);
    EXPECT_EQ(storedSMTP(*db).getConnType(), "TCP");
    EXPECT_EQ(storedSMTP(*db).getAuthType(), "AUTO");
    EXPECT_TRUE(storedSMTP(*db).getSender().isEmpty());
    EXPECT_TRUE(storedEmails(*db).isEmpty());
    EXPECT_EQ(db->getBrand(), type_brand_t::PALUX);
    EXPECT_EQ(database::persistent::ps_default_t::getInstance()->getBrand(), type_brand_t::PALUX);
    EXPECT_TRUE(db->getRealtime()->getDbs()->getInstallation()->getDescription().isEmpty());
    EXPECT_TRUE(storedDevices(*db).isEmpty());
    // Called on the class and not on db, so this checks the number built into the code. Raising it
    // means changing this line too.
    EXPECT_EQ(database_t::schemaVersion(), 3);
    EXPECT_FALSE(db->getOAuth().isLoggedIn());

    db.reset();  // a reopened file without writes still gives them
    db = open();
    EXPECT_EQ(storedSMTP(*db), ps_smtp_notify_t());
}

struct smtp_row_t {
    const char* name;
    ps_smtp_notify_t settings;
};

class smtp_round_trip_t : public database_fixture_t, public ::testing::WithParamInterface<smtp_row_t> {};

// Checks twice: inside the block against the tables in memory, and after it against a new object
// that can know the settings only from the file. The block's end closes the first database before
// the second opens.
TEST_P(smtp_round_trip_t, StoredSettingsComeBack) {
    const ps_smtp_notify_t& s = GetParam().settings;
    {
        auto db = open();
        ASSERT_TRUE(db->storeSMTP(s)) << db->lastError();
        EXPECT_EQ(storedSMTP(*db), s);
    }
    auto db = open();
    const ps_smtp_notify_t back = storedSMTP(*db);
    // Compared field by field, so that a failure names the value that was lost.
    EXPECT_EQ(back.getServer(), s.getServer());
    EXPECT_EQ(back.getPort(), s.getPort());
    EXPECT_EQ(back.getUsername(), s.getUsername());
    EXPECT_EQ(back.getPassword(), s.getPassword());
    EXPECT_EQ(back.getConnType(), s.getConnType());
    EXPECT_EQ(back.getAuthType(), s.getAuthType());
    EXPECT_EQ(back.getSender(), s.getSender());
}

// Takes its argument by value, so the setter works on a copy and the result can be used directly
// inside a table row. The constructor used here has no parameter for the sender.
ps_smtp_notify_t withSender(ps_smtp_notify_t s, QString const& sender) {
    s.setSender(sender);
    return s;
}

// The length is given because fromUtf16 would otherwise stop at the first zero and keep only "pa".
// The 11 units are p, a, NUL, s, s, CR, LF, w, o, r, d.
const QString kNulPassword = QString::fromUtf16(u"pa\u0000ss\r\nword", 11);

// The rows sit where storing could alter a value: the highest port, quotes and SQL text,
// characters outside ASCII, a NUL inside a password, and 8192 characters in one field. Each must
// come back unchanged.
INSTANTIATE_TEST_SUITE_P(database, smtp_round_trip_t,
    ::testing::Values(smtp_row_t{"plain", ps_smtp_notify_t("mail.example.org", 25, "", "", "TCP", "NONE")},
        smtp_row_t{"starttls_login",
            ps_smtp_notify_t("smtp.example.org", 587, "user@example.org", "s3cret", "STARTTLS", "LOGIN")},
        smtp_row_t{"implicit_tls_highest_port", ps_smtp_notify_t("10.0.0.1", 65535, "u", "p", "SSL", "CRAM-MD5")},
        smtp_row_t{"quotes_and_sql", ps_smtp_notify_t("host", 2525, "o'brien\"; DROP TABLE smtp; --",
                                         "'); DELETE FROM emails; --", "TCP", "PLAIN")},
        smtp_row_t{"unicode", ps_smtp_notify_t(QString::fromUtf8("münchen.example"), 465, QString::fromUtf8("jürgen"),
                                  QString::fromUtf8("パスワード€😀"), "SSL", "AUTO")},
        smtp_row_t{"password_with_nul_and_line_break", ps_smtp_notify_t("h", 25, "u", kNulPassword, "TCP", "XOAUTH2")},
        smtp_row_t{"long_token", ps_smtp_notify_t("h", 25, "u", QString(8192, QLatin1Char('x')), "TCP", "XOAUTH2")},
        smtp_row_t{"sender_for_a_user_that_is_no_address",
            withSender(
                ps_smtp_notify_t("smtp.example.net", 587, "apikey", "k", "STARTTLS", "PLAIN"), "alerts@example.org")},
        smtp_row_t{
            "sender_with_quote", withSender(ps_smtp_notify_t("h", 25, "", "", "TCP", "NONE"), "o'brien@example.org")}),
    [](auto const& info) { return std::string(info.param.name); });

// Each row breaks a single rule and keeps its other fields valid, so a refusal can be traced to
// that one field.
struct bad_smtp_row_t {
    const char* name;
    ps_smtp_notify_t settings;
};

class smtp_rejected_t : public database_fixture_t, public ::testing::WithParamInterface<bad_smtp_row_t> {};

// Valid settings that differ from the defaults are stored first. A refused write that reset the
// table would then show, where on a new file it would look like no change.
TEST_P(smtp_rejected_t, NothingChangesAndNothingIsSignalled) {
    auto db = open();
    const ps_smtp_notify_t before("keep.example.org", 587, "u", "p", "STARTTLS", "LOGIN");
    ASSERT_TRUE(db->storeSMTP(before));
    // Attached after the valid store, whose own signal would otherwise be counted.
    spies_t spies(*db);
    EXPECT_FALSE(db->storeSMTP(GetParam().settings));
    EXPECT_FALSE(db->lastError().isEmpty());
    EXPECT_EQ(spies.total(), 0);
    EXPECT_EQ(storedSMTP(*db), before);
    // The second comparison uses a reopened file, to show that the refused values did not reach it
    // either.
    db.reset();
    EXPECT_EQ(storedSMTP(*open()), before);
}

// 0 and 65536 lie just outside the accepted ports, whose top value 65535 is in the round-trip
// table. "tcp" shows that the connection type is case-sensitive. A NUL is refused in the user name
// although a password may hold one.
INSTANTIATE_TEST_SUITE_P(database, smtp_rejected_t,
    ::testing::Values(bad_smtp_row_t{"port_zero", ps_smtp_notify_t("h", 0, "", "", "TCP", "AUTO")},
        bad_smtp_row_t{"port_too_high", ps_smtp_notify_t("h", 65536, "", "", "TCP", "AUTO")},
        bad_smtp_row_t{"unknown_connection", ps_smtp_notify_t("h", 25, "", "", "tcp", "AUTO")},
        bad_smtp_row_t{"unknown_auth", ps_smtp_notify_t("h", 25, "", "", "TCP", "DIGEST")},
        bad_smtp_row_t{"server_with_line_break", ps_smtp_notify_t("h\r\nx", 25, "", "", "TCP", "AUTO")},
        bad_smtp_row_t{
            "user_with_nul", ps_smtp_notify_t("h", 25, QString::fromUtf16(u"a\u0000b", 3), "", "TCP", "AUTO")},
        bad_smtp_row_t{"sender_with_line_break",
            withSender(ps_smtp_notify_t("h", 25, "", "", "TCP", "AUTO"), "a@example.org\r\nBcc: x@example.org")}),
    [](auto const& info) { return std::string(info.param.name); });

// Follows the keys through a removal and a reopening: 1, 2 and 3 are given, 2 is removed, the next
// add gets 4, and after reopening the next gets 5.
TEST_F(database_fixture_t, RecipientsKeepTheirKeysAndOrderAcrossReopening) {
    QStringList keys;
    {
        auto db = open();
        keys << db->addEmail("first@example.org", "First");
        keys << db->addEmail("second@example.org", QString::fromUtf8("Zweite Öffentlichkeit \"quoted\""));
        keys << db->addEmail("third@example.org", "'; DROP TABLE emails; --");
        EXPECT_EQ(keys, (QStringList{"0000000001", "0000000002", "0000000003"}));
        // Removes the middle key, so that reusing a gap would show as 2 in the next add.
        ASSERT_TRUE(db->removeEmail(keys[1]));
        // Keys are never reused, so the order of the map stays the order of addition.
        keys[1] = db->addEmail("fourth@example.org", QString());
        EXPECT_EQ(keys[1], "0000000004");
        EXPECT_FALSE(db->removeEmail("0000000002"));
        // Must match no row: the key is compared as plain text and does not act as part of the SQL
        // statement.
        EXPECT_FALSE(db->removeEmail("' OR 1=1 --"));
    }
    auto db = open();
    const auto emails = storedEmails(*db);
    EXPECT_EQ(emails.keys(), (QStringList{"0000000001", "0000000003", "0000000004"}));
    EXPECT_EQ(emails.value("0000000001"), ps_email_notify_t("first@example.org", "First"));
    EXPECT_EQ(emails.value("0000000003"), ps_email_notify_t("third@example.org", "'; DROP TABLE emails; --"));
    // This description was added as a null QString and comes back equal to an empty one.
    EXPECT_EQ(emails.value("0000000004"), ps_email_notify_t("fourth@example.org", ""));
    auto* third = db->getPersistent()->getDbs()->getNotify()->list_email("0000000003");
    // list_email gives null for an unknown key, as the check for 0000000002 shows, so the pointer
    // is tested before it is used.
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->getAddress(), "third@example.org");
    EXPECT_EQ(db->getPersistent()->getDbs()->getNotify()->list_email("0000000002"), nullptr);
    // Three rows are left at this point, so a key worked out from the row count would be 4 again.
    // The last key given has to outlive both the removal and the reopening.
    EXPECT_EQ(db->addEmail("fifth@example.org", ""), "0000000005");
}

struct bad_address_row_t {
    const char* name;
    QString address;
};

class address_rejected_t : public database_fixture_t, public ::testing::WithParamInterface<bad_address_row_t> {};

// A refused address must leave no trace: empty key, error text set, no signal, no row. The valid
// add at the end still gets the first key.
TEST_P(address_rejected_t, NoKeyNoRecipientNoSignal) {
    auto db = open();
    spies_t spies(*db);
    EXPECT_TRUE(db->addEmail(GetParam().address, "d").isEmpty());
    EXPECT_FALSE(db->lastError().isEmpty());
    EXPECT_EQ(spies.total(), 0);
    EXPECT_TRUE(storedEmails(*db).isEmpty());
    EXPECT_EQ(db->addEmail("ok@example.org", ""), "0000000001");  // a failed add uses up no key
}

// Besides empty and blank text, the rows put a control character or a line separator at different
// places in an otherwise usable address. The NUL row passes its length, 13 + 1 + 1 = 15, so that
// the text does not end at the zero.
INSTANTIATE_TEST_SUITE_P(database, address_rejected_t,
    ::testing::Values(bad_address_row_t{"empty", ""}, bad_address_row_t{"blank", "   "},
        bad_address_row_t{"header_injection", "a@example.org\r\nBcc: victim@example.org"},
        bad_address_row_t{"line_feed", "a@example.org\nx"},
        bad_address_row_t{"nul", QString::fromUtf16(u"a@example.org\u0000x", 15)},
        bad_address_row_t{"tab", "a@exa\tmple.org"}, bad_address_row_t{"delete", "a@example.org\x7f"},
        bad_address_row_t{"unicode_line_separator", QString::fromUtf16(u"a@example.org\u2028")}),
    [](auto const& info) { return std::string(info.param.name); });

// Mixes adding, replacing and removing before the reopening, so the file must hold the final
// state: broker as first written, panel with its second serial and no entry for gone.
TEST_F(database_fixture_t, InstallationAndDevicesComeBack) {
    const QString description = QString::fromUtf8("Haus am See — 2. Stock 'links'");
    {
        auto db = open();
        ASSERT_TRUE(db->setInstallationDescription(description));
        ASSERT_TRUE(db->setMqttDevice("broker", "localbroker", "SN-0001"));
        ASSERT_TRUE(db->setMqttDevice("panel", "panel", "SN-0002"));
        ASSERT_TRUE(db->setMqttDevice("gone", "x", "y"));
        ASSERT_TRUE(db->setMqttDevice("panel", "panel", "SN-0003"));  // replaces
        ASSERT_TRUE(db->removeMqttDevice("gone"));
        // The entry is already gone, so a second removal reports false. The line after it shows
        // that an empty key is refused as well.
        EXPECT_FALSE(db->removeMqttDevice("gone"));
        EXPECT_FALSE(db->setMqttDevice("", "t", "s"));
        EXPECT_EQ(db->getRealtime()->getDbs()->getInstallation()->getDescription(), description);
    }
    auto db = open();
    EXPECT_EQ(db->getRealtime()->getDbs()->getInstallation()->getDescription(), description);
    const auto devices = storedDevices(*db);
    EXPECT_EQ(devices.keys(), (QStringList{"broker", "panel"}));
    EXPECT_EQ(devices.value("broker"), qMakePair(QString("localbroker"), QString("SN-0001")));
    EXPECT_EQ(devices.value("panel"), qMakePair(QString("panel"), QString("SN-0003")));
}

struct brand_row_t {
    const char* name;
    type_brand_t brand;
};

class brand_round_trip_t : public database_fixture_t, public ::testing::WithParamInterface<brand_row_t> {};

// The defaults object is one instance for the whole process and keeps its brand after a database
// closes. The test therefore changes it on purpose between the two openings.
TEST_P(brand_round_trip_t, BrandReachesTheDefaultsAndSurvivesReopening) {
    auto* defaults = database::persistent::ps_default_t::getInstance();
    const type_brand_t brand = GetParam().brand;
    // Picks a brand that surely differs from the one tested: VARNEK when the row is SOLK,
    // otherwise SOLK.
    const type_brand_t other = brand == type_brand_t::SOLK ? type_brand_t::VARNEK : type_brand_t::SOLK;
    {
        auto db = open();
        ASSERT_TRUE(db->setBrand(brand));
        EXPECT_EQ(db->getBrand(), brand);
        EXPECT_EQ(defaults->getBrand(), brand);
    }
    // Without this the defaults would still hold the right brand from the first block, and the
    // checks below would pass even if opening did not set it.
    defaults->setBrand(other);
    auto db = open();  // opening reads the stored brand into the defaults
    EXPECT_EQ(db->getBrand(), brand);
    EXPECT_EQ(defaults->getBrand(), brand);
    EXPECT_EQ(defaults->getBrand().ToString(), brand.ToString());

    // A second database opened later sets its own brand.
    auto second = open(file("second.db"));
    // The new file has no stored brand, so opening it puts PALUX into the shared defaults, even
    // while the first database is open with, say, VARNEK. The database opened last decides.
    EXPECT_EQ(defaults->getBrand(), type_brand_t::PALUX);
}

INSTANTIATE_TEST_SUITE_P(database, brand_round_trip_t,
    ::testing::Values(brand_row_t{"PALUX", type_brand_t::PALUX}, brand_row_t{"VARNEK", type_brand_t::VARNEK},
        brand_row_t{"SOLK", type_brand_t::SOLK}),
    [](auto const& info) { return std::string(info.param.name); });

// A database that could not be opened must still be usable for reading: the table objects exist
// and hold defaults, while each write reports failure.
TEST_F(database_fixture_t, ClosedDatabaseStillHandsOutDefaults) {
    database_t db(file("missing/home.db"));
    ASSERT_FALSE(db.isOpen());
    ASSERT_NE(db.getPersistent()->getDbs()->getNotify()->getSMTP(), nullptr);
    EXPECT_EQ(storedSMTP(db), ps_smtp_notify_t());
    EXPECT_FALSE(db.getRealtime()->getDbs().isNull());
    // The default settings are valid in themselves (localhost, port 25, TCP, AUTO), so the refusal
    // comes from the closed database and not from the values.
    EXPECT_FALSE(db.storeSMTP(ps_smtp_notify_t()));
    EXPECT_TRUE(db.addEmail("a@example.org", "").isEmpty());
    EXPECT_FALSE(db.setBrand(type_brand_t::SOLK));
    EXPECT_FALSE(db.setMqttDevice("k", "t", "s"));
    // Has no result to compare; the test only needs the call to return normally with no file open.
    db.checkExternalChanges();
}

}  // namespace
}  // namespace database_test
