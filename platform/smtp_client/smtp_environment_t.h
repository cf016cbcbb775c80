#pragma once
// What the process environment says about the SMTP client, read once, where
// a runtime is made (smtp_runtime_t), and passed down as a value: nothing
// below reads the environment.
//
//   LIBSMTP_CA_FILE         the CA file every TLS transfer trusts, replacing
//                           the one given to setCA (also for https token
//                           endpoints); unset or empty: none.
//   LIBSMTP_SYSTEM_CA_DIRS  the system CA folders, colon-separated, tried in
//                           order when the configured CA file does not exist;
//                           unset: /apex/com.android.conscrypt/cacerts
//                           (Android 14 and later), /system/etc/security/cacerts.

#include "smtp_client_export.h"

#include <QString>
#include <QStringList>

struct LIBSMTP_SMTP_CLIENT_EXPORT smtp_environment_t {
    QString caFile;               // empty: none
    QStringList systemCaFolders;  // in the order they are tried

    // The values as the environment has them now.
    static smtp_environment_t fromProcess();
};
