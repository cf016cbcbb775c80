#pragma once
// Private: the settings' connection type and authentication method as the
// database, the host and the tool write them, and back. The only place
// these texts are read; everything past the setters holds the enums.
//
// Texts are compared exactly (case included), as the database stores them:
// "tcp" is not "TCP". An unknown text parses to invalid, and the settings
// keep it for the error text of the send or test it fails and for the
// settings hash, which renders every setting back to the text given.

#include "smtp_settings_t.h"

#include <QString>

class smtp_setting_text_t {
public:
    static smtp_connection_type_t connectionType(QString const& text);
    static smtp_auth_method_t authMethod(QString const& text);
    // The text of a type or method; empty for invalid.
    static QString name(smtp_connection_type_t type);
    static QString name(smtp_auth_method_t method);

    // Set the setting from its text (the invalid text kept with it).
    static void setConnectionType(smtp_settings_t& settings, QString const& text);
    static void setAuthMethod(smtp_settings_t& settings, QString const& text);
    // The setting as it was given: its name, or the invalid text.
    static QString connectionType(smtp_settings_t const& settings);
    static QString authMethod(smtp_settings_t const& settings);
};
