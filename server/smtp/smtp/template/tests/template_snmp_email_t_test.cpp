#include "template_snmp_email_t.h"

#include "classlogs.h"
#include "ps_default_t.h"
#include "type_brand_t.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QResource>
#include <QSet>

#include <mutex>
#include <vector>

// These two are generated by Qt's resource compiler for the collection template_html. They live in
// the global namespace, so they are declared here, outside the anonymous one.
int qInitResources_template_html();
int qCleanupResources_template_html();

using database::definition::type_brand_t;
using database::persistent::ps_default_t;
using smtp_engine::template_snmp_email_t;
using utility::logs::classlogs;
using utility::logs::record_t;

namespace {

// The colour is spelled exactly as in the brand's file, including letter case, since it is
// compared as text and used as a search pattern on the raw bytes.
struct brand_row {
    const char* name;
    type_brand_t brand;
    const char* prefix;
    const char* colour;
};

std::vector<brand_row> brand_rows() {
    return {{"PALUX", type_brand_t::PALUX, "PALUX QORTEX - ", "#00a6d6"},
        {"VARNEK", type_brand_t::VARNEK, "VARNEK MIRELLO - ", "#B2251A"},
        {"SOLK", type_brand_t::SOLK, "SOLK TAVENDO - ", "#000000"}};
}

// The brand's name appears twice in the path: SOLK gives ":/SOLK/template/SOLK/email.html".
QString resource_path(QString const& brand) { return ":/" + brand + "/template/" + brand + "/email.html"; }

// A file that cannot be opened and an empty file both give an empty array, so a comparison of two
// results needs a separate size check to mean anything.
QByteArray read(QString const& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects the records the template logs.
class TemplateFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps only records whose function is the template's constructor, so logging from
        // elsewhere does not disturb the exact counts in the tests. The mutex is shared with
        // logged(), which hands out a copy.
        observer = classlogs::getInstance()->addObserver([this](record_t const& r) {
            if (r.function == QLatin1String("template_snmp_email_t")) {
                std::lock_guard<std::mutex> lock(mutex);
                records.push_back(r);
            }
        });
    }
    void TearDown() override {
        // The observer captures this, so it has to be gone before the fixture's members are
        // destroyed.
        classlogs::getInstance()->removeObserver(observer);
        ps_default_t::getInstance()->setBrand(type_brand_t::PALUX);
    }
    std::vector<record_t> logged() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    int observer = 0;
    std::mutex mutex;
    std::vector<record_t> records;
};

void PrintTo(brand_row const& row, std::ostream* os) { *os << row.name; }

// The base is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class Brand : public TemplateFixture, public ::testing::WithParamInterface<brand_row> {};

QString title_element(QString const& html) {
    auto m = QRegularExpression(QStringLiteral("<title>(.*)</title>")).match(html);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<none>");
}
QString title_div(QString const& html) {
    auto m = QRegularExpression(QStringLiteral(R"(<div class="title">\n\s*(.*)\n\s*</div>)")).match(html);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<none>");
}
QString text_div(QString const& html) {
    auto m = QRegularExpression(QStringLiteral(R"(<div class="text">\s*<br>(.*)</br>\s*</div>)"),
        QRegularExpression::DotMatchesEverythingOption)
                 .match(html);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<none>");
}
QString title_colour(QString const& html) {
    auto m = QRegularExpression(QStringLiteral(R"(div\.title \{\s*color: (#[0-9a-fA-F]{6});)")).match(html);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("<none>");
}

}  // namespace

TEST_P(Brand, BodyCarriesPrefixTitleContentAndColourOfTheBrand) {
    brand_row const row = GetParam();
    ps_default_t::getInstance()->setBrand(row.brand);
    template_snmp_email_t tpl;
    // A brand with its own template must load without any record; a record here would mean that a
    // fallback was taken.
    EXPECT_TRUE(logged().empty());
    // The markup in the title is deliberate: it must come out unescaped in both title places.
    QString const html = tpl.getMessage(QStringLiteral("Alarm <b>zone 3</b>"), QStringLiteral("Door open"));
    QString const title = QString::fromLatin1(row.prefix) + QStringLiteral("Alarm <b>zone 3</b>");
    EXPECT_EQ(title_element(html), title);
    EXPECT_EQ(title_div(html), title);
    EXPECT_EQ(text_div(html), QStringLiteral("Door open"));
    EXPECT_EQ(title_colour(html), QString::fromLatin1(row.colour));
    EXPECT_FALSE(html.contains(QStringLiteral("&lt;TITLE&gt;")));

    // An empty title leaves the prefix alone in both title places.
    QString const empty = tpl.getMessage(QString(), QStringLiteral("x"));
    EXPECT_EQ(title_element(empty), QString::fromLatin1(row.prefix));
}

INSTANTIATE_TEST_SUITE_P(
    Brands, Brand, ::testing::ValuesIn(brand_rows()), [](auto const& info) { return std::string(info.param.name); });

TEST_F(TemplateFixture, UnknownBrandLoadsPaluxTemplateWithoutPrefix) {
    // The path is built from the brand's name, here ACME, for which no resource exists. The PALUX
    // file is used instead, but the prefix still follows the brand and is therefore empty.
    ps_default_t::getInstance()->setBrand(type_brand_t(42, QStringLiteral("ACME")));
    template_snmp_email_t tpl;
    auto const records = logged();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, QStringLiteral("Not found: :/ACME/template/ACME/email.html use default"));
    EXPECT_EQ(records[0].level, 3);
    EXPECT_TRUE(records[0].file.endsWith(QStringLiteral("server/smtp/smtp/template/template_snmp_email_t.cpp")));
    QString const html = tpl.getMessage(QStringLiteral("T"), QStringLiteral("C"));
    EXPECT_EQ(title_element(html), QStringLiteral("T"));
    EXPECT_EQ(title_colour(html), QStringLiteral("#00a6d6"));
}

TEST_F(TemplateFixture, MissingResourcesFallBackToTheBuiltInText) {
    ASSERT_EQ(qCleanupResources_template_html(), 1);
    template_snmp_email_t tpl;
    ASSERT_EQ(qInitResources_template_html(), 1);
    auto const records = logged();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, QStringLiteral("Not found: :/PALUX/template/PALUX/email.html use default"));
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[1].message, QStringLiteral("Unable to open :/PALUX/template/PALUX/email.html"));
    EXPECT_EQ(records[1].level, 2);
    EXPECT_EQ(
        tpl.getMessage(QStringLiteral("Title"), QStringLiteral("Body")), QStringLiteral("PALUX QORTEX - Title\nBody"));
}

TEST_F(TemplateFixture, PlaceholdersAreFilledTitleFirstAndCaseSensitively) {
    template_snmp_email_t tpl;
    QString const html = tpl.getMessage(
        QStringLiteral("a &lt;MESSAGE_CONTENT&gt; b"), QStringLiteral("c &lt;TITLE&gt; &lt;message_content&gt;"));
    // The content placeholder inside the title is filled too; the title
    // placeholder inside the content is not.
    EXPECT_EQ(title_element(html), QStringLiteral("PALUX QORTEX - a c &lt;TITLE&gt; &lt;message_content&gt; b"));
    EXPECT_EQ(text_div(html), QStringLiteral("c &lt;TITLE&gt; &lt;message_content&gt;"));
}

TEST_F(TemplateFixture, BrandChangeAfterConstructionChangesPrefixNotColour) {
    ps_default_t::getInstance()->setBrand(type_brand_t::VARNEK);
    template_snmp_email_t tpl;
    // The template text was read under VARNEK and keeps that colour, while the prefix is looked up
    // on each call and becomes SOLK's.
    ps_default_t::getInstance()->setBrand(type_brand_t::SOLK);
    QString const html = tpl.getMessage(QStringLiteral("T"), QStringLiteral("C"));
    EXPECT_EQ(title_element(html), QStringLiteral("SOLK TAVENDO - T"));
    EXPECT_EQ(title_colour(html), QStringLiteral("#B2251A"));
    ps_default_t::getInstance()->setBrand(type_brand_t(9, QStringLiteral("OTHER")));
    EXPECT_EQ(title_element(tpl.getMessage(QStringLiteral("T"), QString())), QStringLiteral("T"));
}

TEST(TemplateResources, ExactlyThreeCompressedFilesOf2038BytesDifferingOnlyInColour) {
    QSet<QString> ours;
    QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        if (!path.startsWith(QStringLiteral(":/qt-project.org"))) ours.insert(path);
    }
    QSet<QString> expected;
    for (auto const& row : brand_rows()) expected.insert(resource_path(QString::fromLatin1(row.name)));
    EXPECT_EQ(ours, expected);

    QByteArray const palux = read(resource_path(QStringLiteral("PALUX")));
    for (auto const& row : brand_rows()) {
        QString const path = resource_path(QString::fromLatin1(row.name));
        QResource const res(path);
        EXPECT_EQ(res.compressionAlgorithm(), QResource::ZlibCompression) << row.name;
        // Stored for language C: found whatever the locale asked for.
        EXPECT_TRUE(QResource(path, QLocale(QLocale::German, QLocale::Switzerland)).isValid()) << row.name;
        QByteArray const bytes = read(path);
        EXPECT_EQ(bytes.size(), 2038) << row.name;
        EXPECT_FALSE(bytes.contains('\r')) << row.name;
        EXPECT_FALSE(bytes.contains("<!DOCTYPE")) << row.name;
        EXPECT_EQ(
            bytes, read(QStringLiteral(TEMPLATE_SOURCE_DIR "/") + QString::fromLatin1(row.name) +
                        QStringLiteral("/template/") + QString::fromLatin1(row.name) + QStringLiteral("/email.html")));
        QByteArray same = bytes;
        same.replace(row.colour, "#00a6d6");
        EXPECT_EQ(same, palux) << row.name;
        EXPECT_EQ(bytes.count("&lt;TITLE&gt;"), 2) << row.name;
        EXPECT_EQ(bytes.count("&lt;MESSAGE_CONTENT&gt;"), 1) << row.name;
    }
}

TEST(TemplateResources, StyleRulesStandInTheirOrder) {
    QString const css = QString::fromUtf8(read(resource_path(QStringLiteral("PALUX"))));
    QStringList const selectors = {"div.main", "html", "body", "html, body", "div.header-image", "div.content",
        "div.title", "div.text", "div.company-data, div.footer", "div.company-data table, div.footer", "a"};
    QRegularExpression const rule(QStringLiteral(R"(\n\s*([^\n{}]+?) \{)"));
    QStringList found;
    auto it = rule.globalMatch(css);
    while (it.hasNext()) found << it.next().captured(1);
    EXPECT_EQ(found, selectors);
}
