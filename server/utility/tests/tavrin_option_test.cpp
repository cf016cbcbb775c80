// The process options: creation, defaults, setters, probes and banner.
// Probes run a getprop of ours, put first on PATH, that writes chosen bytes.

#include "config_log_capture_t.h"
#include "tavrin_option_t.h"
#include "type_path_cnf_server_t.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using database::definition::type_brand_t;
using utility::tavrin_option_t;
using utility::type_configuration_mode_t;

namespace {

// Each capture below is given this path, because the tests compare exact record counts and lines
// logged by other sources must stay out of them.
const QString kSource = QStringLiteral("server/utility/tavrin_option_t.cpp");

// "linux" is not "android_embedded", so no getprop runs: manufacturer and brand fall back, and
// each fallback logs a warning. A test that counts records must start its capture before this call
// to see those two, or after it to leave them out.
tavrin_option_t* createLinux() {
    return tavrin_option_t::createInstance("linux", "2.4.1", "release/2.4", "a1b2c3d", "2024-05-06 07:08:09");
}

struct line_t {
    QString message;
    int level;
};

// Adds the opening and closing rule at level 4; the first has "::" at both ends, the last has not.
// A case passes 24 middle lines, which gives the 26 records the test asserts.
std::vector<line_t> banner(std::vector<line_t> const& middle) {
    std::vector<line_t> lines{{"::----------------------------------------------------------------------------::", 4}};
    lines.insert(lines.end(), middle.begin(), middle.end());
    lines.push_back({"----------------------------------------------------------------------------", 4});
    return lines;
}

// change runs on a newly created instance before the capture starts, so anything a setter logs is
// not counted as a banner line.
struct banner_case {
    const char* name;
    std::function<void(tavrin_option_t*)> change;
    std::vector<line_t> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name; without it,
// a failure would print the raw bytes of the struct.
void PrintTo(banner_case const& c, std::ostream* os) { *os << c.name; }

class options_banner : public ::testing::TestWithParam<banner_case> {};

TEST_P(options_banner, lines) {
    tavrin_option_t* options = createLinux();
    GetParam().change(options);
    // Starting the capture before createLinux would add the two fallback warnings and give 28
    // records instead of 26.
    config_log_capture_t capture(kSource);
    tavrin_option_t::print();
    auto const records = capture.records();
    auto const& expected = GetParam().expected;
    // The sizes are checked with ASSERT because the loop indexes records by the length of
    // expected; a shorter record list would be read past its end.
    ASSERT_EQ(records.size(), 26u);
    ASSERT_EQ(expected.size(), 26u);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].message, expected[i].message) << "line " << i + 1;
        EXPECT_EQ(records[i].level, expected[i].level) << "line " << i + 1;
        EXPECT_EQ(records[i].function, "print") << "line " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(states, options_banner,
    ::testing::Values(
        banner_case{"after_creation", [](tavrin_option_t*) {},
            banner({{"Server version: 2.4.1", 4}, {"Build branch: release/2.4", 4}, {"Build commit: a1b2c3d", 4},
                {"Build time: 2024-05-06 07:08:09", 4}, {"Browse avahi: false", 4}, {"Serial device: ", 4},
                {"Brand: PALUX", 4}, {"Product name: ", 4}, {"Is master: yes", 4}, {"Master serial: ", 4},
                {"Url config server: http://127.0.0.1:4321/", 4}, {"Installation id: ", 4}, {"Folder Log: ", 4},
                {"Folder plugin: ", 4}, {"Folder client: ", 4}, {"File certs: ", 4}, {"Bus monitor: 0", 4},
                {"Starting server with log level stdout: 4", 4}, {"Starting server with log level file: 5", 4},
                {"Starting server with log size: 25 MB", 4}, {"Starting server with log rotation: 5", 4},
                {"Dalay to save: 500 msec.", 6}, {"Iteration force save: 5", 6},
                {"Update datetime to realtime db: 600 sec.", 6}})},
        banner_case{"after_setters",
            [](tavrin_option_t* o) {
                o->set_avahi_browse_option(true);
                o->set_level_bus_monitor(-3);
                o->set_log_level_std(2);
                o->set_log_level_file(6);
                o->set_log_size(4000000000u);
                o->set_log_rotate(0);
            },
            banner({{"Server version: 2.4.1", 4}, {"Build branch: release/2.4", 4}, {"Build commit: a1b2c3d", 4},
                {"Build time: 2024-05-06 07:08:09", 4}, {"Browse avahi: true", 4}, {"Serial device: ", 4},
                {"Brand: PALUX", 4}, {"Product name: ", 4}, {"Is master: yes", 4}, {"Master serial: ", 4},
                {"Url config server: http://127.0.0.1:4321/", 4}, {"Installation id: ", 4}, {"Folder Log: ", 4},
                {"Folder plugin: ", 4}, {"Folder client: ", 4}, {"File certs: ", 4}, {"Bus monitor: -3", 4},
                {"Starting server with log level stdout: 2", 4}, {"Starting server with log level file: 6", 4},
                {"Starting server with log size: 4000000000 MB", 4}, {"Starting server with log rotation: 0", 4},
                {"Dalay to save: 500 msec.", 6}, {"Iteration force save: 5", 6},
                {"Update datetime to realtime db: 600 sec.", 6}})}),
    [](::testing::TestParamInfo<banner_case> const& i) { return std::string(i.param.name); });

// The capture has to exist before createLinux, since the manufacturer and brand warnings are
// logged during creation, in that order.
TEST(options_linux, probes_set_unknown_and_warn) {
    config_log_capture_t capture(kSource);
    tavrin_option_t* options = createLinux();
    ASSERT_EQ(options, tavrin_option_t::getInstance());
    EXPECT_EQ(tavrin_option_t::Manufacturer(), "unknown");
    // The fallback is whatever getType makes of "unknown", which the banner shows as PALUX.
    EXPECT_EQ(tavrin_option_t::Brand(), type_brand_t::getType("unknown"));
    EXPECT_EQ(tavrin_option_t::Language(), "");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Unknown manufacturer ... ");
    EXPECT_EQ(records[0].function, "read_manufacture");
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[1].message, "Unknown brand apply Palux ... ");
    EXPECT_EQ(records[1].function, "read_brand");
    EXPECT_EQ(records[1].level, 3);

    capture.clear();
    // The probe both returns its result and stores it; until this call the stored language is
    // empty.
    EXPECT_EQ(tavrin_option_t::read_language(), "unknown");
    EXPECT_EQ(tavrin_option_t::Language(), "unknown");
    records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Unknown language ... ");
    EXPECT_EQ(records[0].function, "read_language");
    EXPECT_EQ(records[0].level, 3);
}

TEST(options_lifecycle, creation_facts_and_defaults) {
    EXPECT_EQ(tavrin_option_t::getInstance(), nullptr);
    createLinux();
    EXPECT_EQ(tavrin_option_t::Platform(), "linux");
    EXPECT_EQ(tavrin_option_t::Version(), "2.4.1");
    EXPECT_EQ(tavrin_option_t::BuildBranch(), "release/2.4");
    EXPECT_EQ(tavrin_option_t::BuildCommit(), "a1b2c3d");
    EXPECT_EQ(tavrin_option_t::BuildTime(), "2024-05-06 07:08:09");
    EXPECT_EQ(tavrin_option_t::LevelBusMonitor(), 0);
    EXPECT_FALSE(tavrin_option_t::Avahi_browse_option());
    EXPECT_EQ(tavrin_option_t::LogLevelStd(), 4u);
    EXPECT_EQ(tavrin_option_t::LogLevelFile(), 5u);
    EXPECT_EQ(tavrin_option_t::LogSize(), 25u);
    EXPECT_EQ(tavrin_option_t::LogRotate(), 5u);
    EXPECT_EQ(tavrin_option_t::LogFileName(), "server-tavrin");
    EXPECT_EQ(tavrin_option_t::DelayToSave(), 500);
    EXPECT_EQ(tavrin_option_t::DelayIterationToForceSave(), 5);
    EXPECT_EQ(tavrin_option_t::UpdateDateTimeToDatabase(), 600);
    EXPECT_EQ(tavrin_option_t::ConfigurationMode(), type_configuration_mode_t::http);
    for (QString const& v : {tavrin_option_t::ProductName(), tavrin_option_t::CloudUrl(),
             tavrin_option_t::PluginFolder(), tavrin_option_t::ClientFolder(), tavrin_option_t::InstallationId(),
             tavrin_option_t::Serial(), tavrin_option_t::SerialMaster(), tavrin_option_t::LogsFolder()})
        EXPECT_TRUE(v.isEmpty());
    EXPECT_TRUE(tavrin_option_t::CaCertsFile().isEmpty());
}

TEST(options_lifecycle, set_default_option_undoes_setters) {
    tavrin_option_t* o = createLinux();
    // The values all differ from the defaults, for example 9 against 5 rotations, so a setting
    // that setDefaultOption leaves alone is caught below.
    o->set_log_rotate(9);
    o->set_log_size(1);
    o->set_log_level_file(0);
    o->set_log_level_std(6);
    o->set_level_bus_monitor(7);
    o->set_avahi_browse_option(true);
    // Without these checks, setters that did nothing would leave the defaults in place and the
    // checks after the reset would prove nothing.
    EXPECT_EQ(tavrin_option_t::LogRotate(), 9u);
    EXPECT_EQ(tavrin_option_t::LogSize(), 1u);
    EXPECT_EQ(tavrin_option_t::LogLevelFile(), 0u);
    EXPECT_EQ(tavrin_option_t::LogLevelStd(), 6u);
    EXPECT_EQ(tavrin_option_t::LevelBusMonitor(), 7);
    EXPECT_TRUE(tavrin_option_t::Avahi_browse_option());

    tavrin_option_t::setDefaultOption();
    EXPECT_EQ(tavrin_option_t::LogRotate(), 5u);
    EXPECT_EQ(tavrin_option_t::LogSize(), 25u);
    EXPECT_EQ(tavrin_option_t::LogLevelFile(), 5u);
    EXPECT_EQ(tavrin_option_t::LogLevelStd(), 4u);
    EXPECT_EQ(tavrin_option_t::LevelBusMonitor(), 0);
    EXPECT_FALSE(tavrin_option_t::Avahi_browse_option());
}

TEST(options_lifecycle, second_create_instance_starts_afresh) {
    tavrin_option_t* first = createLinux();
    first->set_log_size(99);
    first->set_avahi_browse_option(true);
    // On "linux" this stores "unknown", so the empty Language() after the second creation shows
    // that the stored text was dropped as well.
    tavrin_option_t::read_language();
    tavrin_option_t* second = tavrin_option_t::createInstance("other", "3.0", "main", "ffff", "now");
    EXPECT_EQ(tavrin_option_t::getInstance(), second);
    EXPECT_EQ(tavrin_option_t::LogSize(), 25u);
    EXPECT_FALSE(tavrin_option_t::Avahi_browse_option());
    EXPECT_EQ(tavrin_option_t::Language(), "");
    EXPECT_EQ(tavrin_option_t::Platform(), "other");
    EXPECT_EQ(tavrin_option_t::Version(), "3.0");
    EXPECT_EQ(tavrin_option_t::Manufacturer(), "unknown");
}

// --- probes on "android_embedded" with our getprop -----------------------------

struct fake_getprop_t {
    // The destructor deletes the folder, so the object must live as long as a probe may run the
    // script.
    QTemporaryDir dir;
    // For the argument ro.product.brand the script appends "1" and "ro.product.brand" to calls,
    // then prints ro.product.brand.out; if that file is missing it prints nothing, as the error
    // goes to /dev/null. exec replaces the shell with sleep, so killing the started process ends
    // the sleep itself and leaves no child holding the output pipe open.
    fake_getprop_t() {
        QFile script(dir.filePath("getprop"));
        script.open(QIODevice::WriteOnly);
        // Records its arguments (count first), prints <property>.out and, when
        // <property>.hang exists, then hangs well past the probe's wait.
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "D='%1'\n"
                                    "printf '%s\\n' \"$#\" \"$@\" >> \"$D/calls\"\n"
                                    "cat \"$D/$1.out\" 2>/dev/null\n"
                                    "if [ -e \"$D/$1.hang\" ]; then exec sleep 10; fi\n")
                         .arg(dir.path())
                         .toUtf8());
        // The script must be closed before a probe runs it: closing flushes the text, and Linux
        // refuses to execute a file that is still open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Our folder goes in front to win over a getprop of the system; the old entries stay
        // because the script needs cat and sleep.
        qputenv("PATH", (dir.path() + ":" + qEnvironmentVariable("PATH")).toUtf8());
    }
    // The bytes are stored unchanged, blanks and line feeds included. The .hang file stays empty,
    // as the script tests just for its existence. Both files are flushed when the QFile objects go
    // out of scope.
    void set(QString const& property, QByteArray const& output, bool hang = false) {
        QFile f(dir.filePath(property + ".out"));
        f.open(QIODevice::WriteOnly);
        f.write(output);
        if (hang) {
            QFile h(dir.filePath(property + ".hang"));
            h.open(QIODevice::WriteOnly);
        }
    }
    // If the script has not run, there is no calls file: the open fails, readAll returns nothing
    // and the list is empty, which the platform test relies on.
    QStringList calls() const {
        QFile f(dir.filePath("calls"));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

struct probe_case {
    const char* name;
    QByteArray manufacturer;
    QByteArray brand;
    QByteArray locale;
    const char* hangs;  // property that hangs after its output, or ""
    const char* expectManufacturer;
    const char* expectBrand;
    const char* expectLanguage;
};

void PrintTo(probe_case const& c, std::ostream* os) { *os << c.name; }

class options_probe : public ::testing::TestWithParam<probe_case> {};

TEST_P(options_probe, values) {
    probe_case const& c = GetParam();
    fake_getprop_t getprop;
    QString const hang = QString::fromUtf8(c.hangs);
    getprop.set("ro.product.manufacturer", c.manufacturer, hang == "ro.product.manufacturer");
    getprop.set("ro.product.brand", c.brand, hang == "ro.product.brand");
    getprop.set("persist.sys.locale", c.locale, hang == "persist.sys.locale");

    config_log_capture_t capture(kSource);
    tavrin_option_t::createInstance("android_embedded", "1", "b", "c", "t");
    EXPECT_EQ(tavrin_option_t::Manufacturer(), QString::fromUtf8(c.expectManufacturer));
    EXPECT_EQ(tavrin_option_t::Brand().ToString(), QString::fromUtf8(c.expectBrand));
    EXPECT_EQ(tavrin_option_t::Language(), "") << "createInstance does not probe the language";
    EXPECT_EQ(tavrin_option_t::read_language(), QString::fromUtf8(c.expectLanguage));
    EXPECT_EQ(tavrin_option_t::Language(), QString::fromUtf8(c.expectLanguage));
    EXPECT_TRUE(capture.records().empty()) << "probes on android_embedded log nothing";

    // One argument per run, no shell: the count comes first, then the argument.
    EXPECT_EQ(getprop.calls(),
        (QStringList{"1", "ro.product.manufacturer", "1", "ro.product.brand", "1", "persist.sys.locale"}));
}

INSTANTIATE_TEST_SUITE_P(outputs, options_probe,
    ::testing::Values(probe_case{"italian", "Acme\n", "SOLK\n", "it-IT\n", "", "Acme", "SOLK", "it_IT"},
        probe_case{"english_us", "Acme", "varnek", "en-US", "", "Acme", "VARNEK", "en_EN"},
        probe_case{"only_part_before_first_hyphen", "Acme", "palux", "de-CH-x", "", "Acme", "PALUX", "de_DE"},
        probe_case{"no_hyphen", "Acme", "PALUX", "en", "", "Acme", "PALUX", "en_EN"},
        probe_case{"empty_outputs", "", "", "", "", "", "PALUX", "unknown"},
        probe_case{"blank_only_locale", "x", "x", " \n \n", "", "x", "PALUX", "unknown"},
        probe_case{"trailing_line_feed_and_double_blanks", "  Acme   Panel  Co \n", " \tSOLK  \n", "  it-IT  \n", "",
            "Acme Panel Co", "SOLK", "it_IT"},
        probe_case{"unknown_brand_text", "Acme", "Other Brand", "fr-FR", "", "Acme", "PALUX", "fr_FR"},
        probe_case{"hanging_brand_keeps_its_partial_output", "Acme", "SOLK", "it-IT", "ro.product.brand", "Acme",
            "SOLK", "it_IT"},
        probe_case{
            "hanging_locale_without_output", "Acme", "VARNEK", "", "persist.sys.locale", "Acme", "VARNEK", "unknown"}),
    [](::testing::TestParamInfo<probe_case> const& i) { return std::string(i.param.name); });

TEST(options_probe_missing, getprop_not_on_path_gives_empty_values) {
    QTemporaryDir empty;
    // PATH is replaced rather than extended, so no getprop is found even on a machine that has
    // one.
    qputenv("PATH", empty.path().toUtf8());
    config_log_capture_t capture(kSource);
    tavrin_option_t::createInstance("android_embedded", "1", "b", "c", "t");
    // A probe that cannot start leaves the manufacturer empty and logs nothing, unlike the
    // "unknown" with a warning on "linux"; read_language still turns its empty result into
    // "unknown".
    EXPECT_EQ(tavrin_option_t::Manufacturer(), "");
    EXPECT_EQ(tavrin_option_t::Brand(), type_brand_t::getType(""));
    EXPECT_EQ(tavrin_option_t::read_language(), "unknown");
    EXPECT_TRUE(capture.records().empty());
}

TEST(options_probe_platform, platform_text_is_compared_exactly) {
    fake_getprop_t getprop;
    // This answer is there so that a comparison ignoring case would show up twice: as the
    // manufacturer Acme and as an entry in calls.
    getprop.set("ro.product.manufacturer", "Acme");
    tavrin_option_t::createInstance("Android_Embedded", "1", "b", "c", "t");
    EXPECT_EQ(tavrin_option_t::Manufacturer(), "unknown");
    EXPECT_TRUE(getprop.calls().isEmpty());
}

}  // namespace
