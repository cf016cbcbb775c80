// The text rendering of a notification body: html_to_text_t (one pass)
// against the reference (the regular expression passes it replaced), the
// same HTML for both, 1 KB, 3 KB, 30 KB and 300 KB. From 3 KB on the HTML
// is the VARNEK template filled by getMessage with paragraphs, a table and
// entities until it has the size; 1 KB is the same content in <html><body>.
// Reports the median time per call, the time per KB (linear: flat) and the
// ratio reference/one pass; checks both give the same text.
//
// Run: build/bench/html_to_text/bench_html_to_text
#include "html_to_text_t.h"
#include "reference_html_to_text.h"

#include "ps_default_t.h"
#include "template_snmp_email_t.h"
#include "type_brand_t.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QString content(int chars) {
    QString c;
    for (int i = 0; c.size() < chars; ++i)
        c += QStringLiteral("<p>Sensor %1: <b>temperature</b> 21&nbsp;&deg;C &amp; humidity 40&#37;</p>\n"
                            "<table><tr><td>zone %1</td><td>ok</td></tr></table><br>\n")
                 .arg(i);
    return c;
}

QString document(int size, QString const& templateHtml) {
    if (size < templateHtml.size())
        return QStringLiteral("<html><body>") + content(size - 27) + QStringLiteral("</body></html>");
    smtp_engine::template_snmp_email_t const t;
    QString html;
    int extra = size - templateHtml.size();
    do {
        html = t.getMessage(QStringLiteral("Boiler alarm"), content(extra));
        extra -= 40;
    } while (html.size() > size && extra > 0);
    return html;
}

template <typename F> double medianMicros(F&& f, QString const& html) {
    // Batches of calls lasting ~20 ms each; the median batch.
    QElapsedTimer t;
    int per = 1;
    for (;;) {
        t.start();
        for (int i = 0; i < per; ++i) f(html);
        if (t.nsecsElapsed() > 20e6 || per > (1 << 20)) break;
        per *= 2;
    }
    std::vector<double> us;
    for (int b = 0; b < 9; ++b) {
        t.start();
        for (int i = 0; i < per; ++i) f(html);
        us.push_back(t.nsecsElapsed() / 1e3 / per);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    database::persistent::ps_default_t::getInstance()->setBrand(database::definition::type_brand_t::VARNEK);
    QString const templateHtml = smtp_engine::template_snmp_email_t().getMessage({}, {});
    std::printf("%8s %12s %12s %14s %14s %10s\n", "size", "one pass us", "reference us", "one pass us/KB",
        "reference us/KB", "ref/one");
    bool same = true;
    for (int kb : {1, 3, 30, 300}) {
        QString const html = document(kb * 1024, templateHtml);
        same = same && html_to_text_t::convert(html) == reference_html_to_text(html);
        double const ours = medianMicros([](QString const& h) { return html_to_text_t::convert(h); }, html);
        double const ref = medianMicros([](QString const& h) { return reference_html_to_text(h); }, html);
        double const k = html.size() / 1024.0;
        std::printf("%6dKB %12.2f %12.2f %14.2f %14.2f %10.1f\n", kb, ours, ref, ours / k, ref / k, ref / ours);
    }
    std::printf("same text from both: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
