// Renders each brand's body in headless Chromium and checks the picture:
// the title is drawn in the brand's colour, above the content text.
#include "template_snmp_email_t.h"

#include "ps_default_t.h"
#include "type_brand_t.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

using database::definition::type_brand_t;
using database::persistent::ps_default_t;

namespace {

// PrintTo and the suite's name generator both use name, so it may hold only characters that gtest
// accepts in a test name.
struct render_row {
    const char* name;
    type_brand_t brand;
    QRgb colour;
};

// Compares channel by channel, bounds included. With tolerance 6 the grey 0x20 (32) matches
// channel values 26 to 38, while SOLK's black title matches 0 to 6, so the two ranges never
// overlap.
bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

void PrintTo(render_row const& row, std::ostream* os) { *os << row.name; }

class Render : public ::testing::TestWithParam<render_row> {
protected:
    // The brand sits in a singleton that outlives the test, so it is put back to PALUX for
    // whatever runs next in this process.
    void TearDown() override { ps_default_t::getInstance()->setBrand(type_brand_t::PALUX); }
};

// Chromium as scripts/install-deps.sh installs it, found on PATH when the
// test runs; empty without it.
QString chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        QString const found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty()) return found;
    }
    return QString();
}

QImage screenshot(QString const& html, QTemporaryDir const& dir) {
    QString const page = dir.filePath(QStringLiteral("body.html"));
    QFile f(page);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(html.toUtf8());
    f.close();
    QString const png = dir.filePath(QStringLiteral("shot.png"));
    QStringList args = {QStringLiteral("--headless"), QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
        QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
        QStringLiteral("--hide-scrollbars"), QStringLiteral("--window-size=800,600"),
        QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile")),
        QStringLiteral("--screenshot=") + png, QStringLiteral("file://") + page};
    if (::geteuid() == 0) args.prepend(QStringLiteral("--no-sandbox"));  // Chromium refuses to start as root otherwise
    QProcess browser;
    browser.start(chromium(), args);
    if (!browser.waitForFinished(120000)) browser.kill();
    return QImage(png);
}

}  // namespace

TEST_P(Render, TitleShowsTheBrandColourAboveTheContent) {
    if (chromium().isEmpty()) GTEST_SKIP() << "no chromium on PATH (scripts/install-deps.sh installs it)";
    render_row const row = GetParam();
    ps_default_t::getInstance()->setBrand(row.brand);
    smtp_engine::template_snmp_email_t tpl;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage const image = screenshot(tpl.getMessage(QStringLiteral("Alarm in the garage"),
                                        QStringLiteral("The door has been open for ten minutes.")),
        dir);
    ASSERT_FALSE(image.isNull()) << "no screenshot";

    // Rows holding title-coloured pixels, and rows holding content text
    // (#202020, anti-aliased: a dark grey that is not the title colour).
    int titleTop = -1, titleBottom = -1, textTop = -1, titlePixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixel(x, y), row.colour, 6)) {
                ++titlePixels;
                if (titleTop < 0) titleTop = y;
                titleBottom = y;
            }
    for (int y = titleBottom + 1; y < image.height() && textTop < 0 && titleBottom >= 0; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixel(x, y), qRgb(0x20, 0x20, 0x20), 6)) {
                textTop = y;
                break;
            }
    EXPECT_GT(titlePixels, 50) << "title colour not found";
    EXPECT_GE(titleTop, 40) << "the page keeps its top margin";
    EXPECT_GT(textTop, titleBottom) << "content drawn below the title";
}

INSTANTIATE_TEST_SUITE_P(Brands, Render,
    ::testing::Values(render_row{"PALUX", type_brand_t::PALUX, qRgb(0x00, 0xa6, 0xd6)},
        render_row{"VARNEK", type_brand_t::VARNEK, qRgb(0xB2, 0x25, 0x1A)},
        render_row{"SOLK", type_brand_t::SOLK, qRgb(0x00, 0x00, 0x00)}),
    [](auto const& info) { return std::string(info.param.name); });
