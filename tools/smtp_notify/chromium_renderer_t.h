#pragma once
// Renders an HTML file to a PNG picture (800 x 900) with headless Chromium:
// no network services, a fresh profile folder removed afterwards, and
// --no-sandbox only when running as root (Chromium refuses root otherwise).

#include <QString>

class chromium_renderer_t {
public:
    // The executable: the one given, else "chromium" or "chromium-browser"
    // found on PATH; empty when there is none.
    static QString find(QString const& given);

    // Blocks until Chromium ends (at most 120 s). False with a reason when
    // it could not run or wrote no picture.
    static bool render(QString const& chromium, QString const& htmlFile, QString const& pngFile, QString* error);
};
