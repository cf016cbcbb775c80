// The one-pass text rendering against the golden fixtures in
// data/html_to_text: each NAME.html rendered must give NAME.txt byte for
// byte (the texts the regular expression passes gave before it).

#include "html_to_text_t.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

QString fixtureDir() { return QStringLiteral(LIBSMTP_HTML_TO_TEXT_FIXTURES); }

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    for (QString const& f : QDir(fixtureDir()).entryList({QStringLiteral("*.html")}, QDir::Files, QDir::Name))
        names.push_back(f.chopped(5).toStdString());
    return names;
}

QByteArray readAll(QString const& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class html_to_text_golden : public ::testing::TestWithParam<std::string> {};

TEST_P(html_to_text_golden, gives_the_fixture_text) {
    QString const base = fixtureDir() + QLatin1Char('/') + QString::fromStdString(GetParam());
    QByteArray const html = readAll(base + QStringLiteral(".html"));
    QFile expected(base + QStringLiteral(".txt"));
    ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
    EXPECT_EQ(
        html_to_text_t::convert(QString::fromUtf8(html)).toUtf8().toStdString(), expected.readAll().toStdString());
}

INSTANTIATE_TEST_SUITE_P(fixtures, html_to_text_golden, ::testing::ValuesIn(fixtureNames()),
    [](::testing::TestParamInfo<std::string> const& i) { return i.param; });

TEST(html_to_text, fixtures_are_there) { EXPECT_GE(fixtureNames().size(), 70u); }

// The regular expressions matched nothing in a text with an unpaired
// surrogate, so all its markup stayed; it is rendered like any other.
TEST(html_to_text, unpaired_surrogate_is_a_character_like_any_other) {
    QString const lone(QChar(0xD800));
    EXPECT_EQ(html_to_text_t::convert(QStringLiteral("<p>a&amp;b</p><br>x\t\ty") + lone),
        QStringLiteral("a&b\n\nx y") + lone + QLatin1Char('\n'));
}
