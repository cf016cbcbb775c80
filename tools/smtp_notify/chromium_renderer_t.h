#pragma once
// Renders an HTML file to a PNG picture with headless Chromium, as wide as
// asked and as tall as the content (measured by a first run that reports
// the page's height): no network services, a fresh profile folder removed
// afterwards, and --no-sandbox only when running as root (Chromium refuses
// root otherwise). What Chromium prints goes to the log at level 6 only.

#include <QString>

class chromium_renderer_t {
public:
    static constexpr int defaultWidth = 800;

    // The executable: the one given, else "chromium" or "chromium-browser"
    // found on PATH; empty when there is none.
    static QString find(QString const& given);

    // Blocks until Chromium ends (at most 120 s a run). False with a reason
    // when it could not run or wrote no picture.
    static bool render(
        QString const& chromium, QString const& htmlFile, QString const& pngFile, int width, QString* error);
};
