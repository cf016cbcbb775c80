/*
 * Reads the process environment into a plain value, which later changes to the environment do not
 * reach.
 */
#include "smtp_environment_t.h"

smtp_environment_t smtp_environment_t::fromProcess() {
    smtp_environment_t e;
    e.caFile = qEnvironmentVariable("LIBSMTP_CA_FILE");
    // Set but empty gives an empty list: only an unset variable selects the Android folders.
    if (qEnvironmentVariableIsSet("LIBSMTP_SYSTEM_CA_DIRS"))
        e.systemCaFolders = qEnvironmentVariable("LIBSMTP_SYSTEM_CA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    else
        e.systemCaFolders = QStringList{
            QStringLiteral("/apex/com.android.conscrypt/cacerts"), QStringLiteral("/system/etc/security/cacerts")};
    return e;
}
