#include "smtp_setting_text_t.h"

namespace {

struct connection_name_t {
    smtp_connection_type_t type;
    const char* text;
};
const connection_name_t connection_names[] = {
    {smtp_connection_type_t::tcp, "TCP"},
    {smtp_connection_type_t::starttls, "STARTTLS"},
    {smtp_connection_type_t::ssl, "SSL"},
};

struct auth_name_t {
    smtp_auth_method_t method;
    const char* text;
};
const auth_name_t auth_names[] = {
    {smtp_auth_method_t::automatic, "AUTO"},
    {smtp_auth_method_t::plain, "PLAIN"},
    {smtp_auth_method_t::login, "LOGIN"},
    {smtp_auth_method_t::cram_md5, "CRAM-MD5"},
    {smtp_auth_method_t::xoauth2, "XOAUTH2"},
    {smtp_auth_method_t::none, "NONE"},
};

}  // namespace

smtp_connection_type_t smtp_setting_text_t::connectionType(QString const& text) {
    for (auto const& n : connection_names)
        if (text == QLatin1String(n.text)) return n.type;
    return smtp_connection_type_t::invalid;
}

smtp_auth_method_t smtp_setting_text_t::authMethod(QString const& text) {
    for (auto const& n : auth_names)
        if (text == QLatin1String(n.text)) return n.method;
    return smtp_auth_method_t::invalid;
}

QString smtp_setting_text_t::name(smtp_connection_type_t type) {
    for (auto const& n : connection_names)
        if (n.type == type) return QLatin1String(n.text);
    return QString();
}

QString smtp_setting_text_t::name(smtp_auth_method_t method) {
    for (auto const& n : auth_names)
        if (n.method == method) return QLatin1String(n.text);
    return QString();
}

void smtp_setting_text_t::setConnectionType(smtp_settings_t& s, QString const& text) {
    s.connectionType = connectionType(text);
    s.invalidConnectionType = s.connectionType == smtp_connection_type_t::invalid ? text : QString();
}

void smtp_setting_text_t::setAuthMethod(smtp_settings_t& s, QString const& text) {
    s.authMethod = authMethod(text);
    s.invalidAuthMethod = s.authMethod == smtp_auth_method_t::invalid ? text : QString();
}

QString smtp_setting_text_t::connectionType(smtp_settings_t const& s) {
    return s.connectionType == smtp_connection_type_t::invalid ? s.invalidConnectionType : name(s.connectionType);
}

QString smtp_setting_text_t::authMethod(smtp_settings_t const& s) {
    return s.authMethod == smtp_auth_method_t::invalid ? s.invalidAuthMethod : name(s.authMethod);
}
