/*
 * Turns a provider name, and for one of them a tenant, into fixed SMTP and OAuth settings held in
 * this code.
 */
#include "oauth_provider_t.h"

#include <QRegularExpression>

// Works on a local object, so *out stays as it was when false is returned.
bool oauth_provider_t::preset(QString const& name, QString const& tenant, oauth_provider_t* out) {
    oauth_provider_t p;
    p.name = name;
    p.port = 587;
    p.connection = QStringLiteral("STARTTLS");
    if (name == QLatin1String("microsoft")) {
        QString const t = tenant.isEmpty() ? defaultTenant() : tenant;
        static QRegularExpression const allowed(QStringLiteral("^[A-Za-z0-9._-]{1,100}$"));
        // The tenant becomes one path segment of both endpoint URLs. "." and ".." match the
        // pattern but would be read as path steps, so they are refused separately; "a/../b"
        // already fails at the slash.
        if (!allowed.match(t).hasMatch() || t == QLatin1String(".") || t == QLatin1String("..")) return false;
        QString const base = QStringLiteral("https://login.microsoftonline.com/%1/oauth2/v2.0/").arg(t);
        p.server = QStringLiteral("smtp.office365.com");
        p.deviceUrl = base + QStringLiteral("devicecode");
        p.tokenUrl = base + QStringLiteral("token");
        p.scope = QStringLiteral("https://outlook.office.com/SMTP.Send offline_access");
    } else if (name == QLatin1String("google")) {
        if (!tenant.isEmpty()) return false;
        p.server = QStringLiteral("smtp.gmail.com");
        p.deviceUrl = QStringLiteral("https://oauth2.googleapis.com/device/code");
        p.tokenUrl = QStringLiteral("https://oauth2.googleapis.com/token");
        p.scope = QStringLiteral("https://mail.google.com/");
    } else {
        return false;
    }
    *out = p;
    return true;
}

QStringList oauth_provider_t::names() { return {QStringLiteral("microsoft"), QStringLiteral("google")}; }

QString oauth_provider_t::defaultTenant() { return QStringLiteral("organizations"); }
