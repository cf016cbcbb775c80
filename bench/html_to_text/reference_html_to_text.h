#pragma once
// The text rendering of the client before html_to_text_t: several regular
// expression passes. Kept unchanged as the reference the benchmark measures
// against and the golden fixtures were made with (make_golden).

#include <QString>

QString reference_html_to_text(QString const& html);
