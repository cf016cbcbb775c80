/*
 * Turns one state change of a session part into a single log line and queues it with the shared
 * logger.
 */
#include "smtp_connection_config_t.h"

#include "classlogs.h"

void smtp_connection_config_t::logTransition(
    char const* part, char const* from, char const* to, char const* function) const {
    // __FILE__ and __LINE__ name this place, so function is what identifies the caller.
    utility::logs::classlogs::getInstance()->log_asynch(QStringLiteral("SMTP %1 %2:%3: %4 -> %5")
                                                            .arg(QLatin1String(part), host)
                                                            .arg(port)
                                                            .arg(QLatin1String(from), QLatin1String(to)),
        utility::logs::Trace, QString::fromLatin1(function), __FILE__, __LINE__);
}
