#pragma once
// The OAuth 2.0 presets of the mail providers: the SMTP server with its
// port and connection, the device authorization and token endpoints, and
// the scope that allows SMTP with XOAUTH2 and a refresh token.

#include "oauth_export.h"

#include <QString>
#include <QStringList>

struct LIBSMTP_OAUTH_EXPORT oauth_provider_t {
    QString name;
    QString server;
    int port = 0;
    QString connection;  // "STARTTLS"
    QString deviceUrl;
    QString tokenUrl;
    QString scope;

    // The preset of a name (names()), or false:
    //   microsoft  smtp.office365.com:587 STARTTLS, endpoints under
    //              https://login.microsoftonline.com/{tenant}/oauth2/v2.0/
    //              (tenant: a directory id or domain; empty: "organizations"),
    //              scope "https://outlook.office.com/SMTP.Send offline_access"
    //   google     smtp.gmail.com:587 STARTTLS, https://oauth2.googleapis.com/device/code
    //              and https://oauth2.googleapis.com/token, scope "https://mail.google.com/"
    // A tenant other than letters, digits, ".", "-" and "_" is refused.
    static bool preset(QString const& name, QString const& tenant, oauth_provider_t* out);
    static QStringList names();
    static QString defaultTenant();
};
