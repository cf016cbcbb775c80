#include "smtp_transfer_t.h"

#include "ca_store_t.h"
#include "mime_composer_t.h"
#include "smtp_client_t.h"
#include "smtp_token_source_t.h"

#include "type_smtp_auth_type_t.h"
#include "type_smtp_connection_type_t.h"

#include <QDateTime>
#include <QFile>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

using database::definition::smtp::type_smtp_auth_type_t;
using database::definition::smtp::type_smtp_connection_type_t;

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easy_deleter_t {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slist_deleter_t {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isIpLiteral(QString const& host) {
    QByteArray const h = host.toLatin1();
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, h.constData(), buf) == 1 || inet_pton(AF_INET6, h.constData(), buf) == 1;
}

bool isLoopbackLiteral(QString const& host) {
    QByteArray const h = host.toLatin1();
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, h.constData(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, h.constData(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool sockaddrIsLoopback(sockaddr const* sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in const*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// The libcurl login options for a stored authentication text.
const char* loginOptions(QString const& auth) {
    if (auth == type_smtp_auth_type_t::PLAIN.ToString()) return "AUTH=PLAIN";
    if (auth == type_smtp_auth_type_t::LOGIN.ToString()) return "AUTH=LOGIN";
    if (auth == type_smtp_auth_type_t::CRAM_MD5.ToString()) return "AUTH=CRAM-MD5";
    if (auth == type_smtp_auth_type_t::XOAUTH2.ToString()) return "AUTH=XOAUTH2";
    return "AUTH=*";
}

QString quoted(QString const& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

} // namespace

smtp_transfer_t::smtp_transfer_t(smtp_settings_t settings) : s_(std::move(settings)) {}

QString smtp_transfer_t::machineName() {
    char buf[256] = {};
    QString name;
    if (gethostname(buf, sizeof buf - 1) == 0) name = QString::fromLatin1(buf).trimmed();
    if (name.isEmpty() || name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        !mime_composer_t::isDomain(name))
        return QStringLiteral("[127.0.0.1]");
    return name;
}

smtp_outcome_t smtp_transfer_t::send(smtp_mail_t const& mail) {
    request_t const r{&mail, {}, {}, nullptr};
    return run(&r);
}

smtp_outcome_t smtp_transfer_t::sendMessage(QString const& sender, QStringList const& recipients,
                                            QByteArray const& message) {
    request_t const r{nullptr, sender, recipients, &message};
    return run(&r);
}

smtp_outcome_t smtp_transfer_t::test() { return run(nullptr); }

smtp_outcome_t smtp_transfer_t::fail(int value, QString const& text) const {
    smtp_outcome_t o;
    o.value = value;
    o.message = text;
    return o;
}

QString smtp_transfer_t::lastReply() const {
    if (replyCode_ == 0) return QStringLiteral("no reply from the server");
    return QStringLiteral("server replied \"%1\"").arg(replyText_);
}

void smtp_transfer_t::readReply(QByteArray const& raw) {
    if (stage_ == QLatin1String("QUIT")) return;  // keep the reply that decided the outcome
    QByteArray const line = raw.trimmed();
    if (line.size() < 3) return;
    bool isCode = false;
    int const code = line.left(3).toInt(&isCode);
    if (!isCode) return;
    bool const last = line.size() == 3 || line.at(3) == ' ';
    if (stage_ == QLatin1String("EHLO") && line.size() > 4) {
        QByteArray const kw = line.mid(4).toUpper();
        if (kw.startsWith("AUTH ") || kw.startsWith("AUTH=")) {
            offeredMechs_ = QString::fromLatin1(line.mid(9)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            authOffered_ = !offeredMechs_.isEmpty();
        }
    }
    if (!last) return;
    replyCode_ = code;
    // Reply texts are the server's; keep them printable and bounded.
    replyText_ = QString::fromUtf8(line.left(300));
    for (QChar& c : replyText_)
        if (c.unicode() < 0x20) c = QLatin1Char(' ');
    if (stage_ == QLatin1String("RCPT TO") && !rcpts_.isEmpty() && rcpts_.last().code == 0) {
        rcpts_.last().code = code;
        rcpts_.last().reply = replyText_;
    }
    if (stage_ == QLatin1String("STARTTLS") && code == 220) stage_ = QStringLiteral("TLS handshake");
    if (stage_ == QLatin1String("DATA") && code == 354) stage_ = QStringLiteral("message data");
}

void smtp_transfer_t::readCommand(QByteArray const& raw) {
    // Lines sent inside an AUTH exchange (after a 334) are credentials:
    // never looked at, never kept.
    if (stage_ == QLatin1String("AUTH") && replyCode_ == 334) return;
    QByteArray const line = raw.trimmed();
    QByteArray const verb = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' ')).toUpper();
    if (verb == "EHLO" || verb == "HELO") {
        stage_ = QStringLiteral("EHLO");
        authOffered_ = false;
        offeredMechs_.clear();
    } else if (verb == "STARTTLS") {
        stage_ = QStringLiteral("STARTTLS");
    } else if (verb == "AUTH") {
        stage_ = QStringLiteral("AUTH");
        authSent_ = true;
    } else if (verb == "MAIL") {
        stage_ = QStringLiteral("MAIL FROM");
    } else if (verb == "RCPT") {
        stage_ = QStringLiteral("RCPT TO");
        int const lt = line.indexOf('<'), gt = line.lastIndexOf('>');
        rcpts_.push_back({lt >= 0 && gt > lt ? QString::fromLatin1(line.mid(lt + 1, gt - lt - 1)) : QString(), 0, {}});
    } else if (verb == "DATA") {
        stage_ = QStringLiteral("DATA");
    } else if (verb == "QUIT") {
        // libcurl says goodbye after a failure too; the stage and reply
        // before it are the ones to report.
        quitFrom_ = stage_;
        stage_ = QStringLiteral("QUIT");
        return;
    }
    replyCode_ = 0;
}

int smtp_transfer_t::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* t = static_cast<smtp_transfer_t*>(self);
    QByteArray const chunk = QByteArray::fromRawData(data, static_cast<int>(size));
    if (type == CURLINFO_HEADER_IN) {
        for (QByteArray const& l : chunk.split('\n'))
            if (!l.trimmed().isEmpty()) t->readReply(l);
    } else if (type == CURLINFO_HEADER_OUT) {
        t->readCommand(chunk);
    }
    return 0;
}

// Runs after greeting, EHLO, STARTTLS and AUTH, before MAIL FROM.
int smtp_transfer_t::onPrereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<smtp_transfer_t*>(self);
    if (t->needAuth_ && !t->authOffered_) {
        t->abortedNoAuth_ = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

curl_socket_t smtp_transfer_t::onOpenSocket(void* self, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<smtp_transfer_t*>(self);
    if (t->guardPlaintext_ && !sockaddrIsLoopback(&a->addr)) {
        t->refusedPlaintext_ = true;
        return CURL_SOCKET_BAD;
    }
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

smtp_stage_t smtp_transfer_t::stageValue() const {
    if (!started_) return smtp_stage_t::none;
    static const struct {
        const char* name;
        smtp_stage_t stage;
    } names[] = {{"greeting", smtp_stage_t::greeting}, {"EHLO", smtp_stage_t::ehlo},
                 {"STARTTLS", smtp_stage_t::starttls}, {"TLS handshake", smtp_stage_t::tls},
                 {"AUTH", smtp_stage_t::auth},         {"MAIL FROM", smtp_stage_t::mail},
                 {"RCPT TO", smtp_stage_t::rcpt},      {"DATA", smtp_stage_t::data},
                 {"message data", smtp_stage_t::message}, {"QUIT", smtp_stage_t::quit}};
    for (auto const& n : names)
        if (stage_ == QLatin1String(n.name)) return n.stage;
    return smtp_stage_t::connect;
}

size_t smtp_transfer_t::onRead(char* buffer, size_t size, size_t count, void* self) {
    auto* u = static_cast<upload_t*>(self);
    qint64 const left = u->data->size() - u->offset;
    qint64 const n = qMin<qint64>(left, qint64(size * count));
    std::memcpy(buffer, u->data->constData() + u->offset, size_t(n));
    u->offset += n;
    return size_t(n);
}

smtp_outcome_t smtp_transfer_t::run(request_t const* request) {
    bool const mail = request != nullptr;
    smtp_outcome_t o = exchange(request);
    o.stage = stageValue();
    if (started_) {
        // An AUTH reply's code tells a refusal (535) from a transient failure
        // (454); its text is never kept.
        o.replyCode = replyCode_;
        if (o.stage != smtp_stage_t::auth) o.reply = replyText_;
    }
    for (rcpt_t const& r : rcpts_) o.recipients.push_back({r.address, r.code, r.reply});
    o.dataAccepted = started_ && mail && o.ok;
    return o;
}

int smtp_transfer_t::checkSettings(smtp_settings_t const& s, QString* message) {
    using E = smtp_client_t;
    auto refuse = [&](QString const& text) {
        if (message) *message = text;
        return int(E::InvalidSettings);
    };
    if (!type_smtp_connection_type_t::isValid(s.connectionType))
        return refuse(QStringLiteral("unknown connection type %1 (expected TCP, STARTTLS or SSL)").arg(quoted(s.connectionType)));
    if (!type_smtp_auth_type_t::isValid(s.authMethod))
        return refuse(QStringLiteral("unknown authentication method %1 (expected AUTO, PLAIN, LOGIN, CRAM-MD5, "
                                     "XOAUTH2 or NONE)")
                          .arg(quoted(s.authMethod)));
    QString host = s.host.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    QString const aceHost = isIpLiteral(host) ? host : QString::fromLatin1(QUrl::toAce(host));
    if (aceHost.isEmpty() || !(isIpLiteral(aceHost) || mime_composer_t::isDomain(aceHost)))
        return refuse(QStringLiteral("invalid server host name %1").arg(quoted(s.host)));
    if (s.port < 1 || s.port > 65535) return refuse(QStringLiteral("invalid server port %1").arg(s.port));
    if (!s.clientName.isEmpty() && !mime_composer_t::isDomain(s.clientName))
        return refuse(QStringLiteral("invalid client name for EHLO %1").arg(quoted(s.clientName)));
    bool const noAuth = s.authMethod == type_smtp_auth_type_t::NONE.ToString() ||
                        (s.authMethod == type_smtp_auth_type_t::AUTO.ToString() && s.user.isEmpty());
    if (!noAuth && s.user.isEmpty())
        return refuse(QStringLiteral("authentication method %1 needs a user name").arg(s.authMethod));
    return E::NoError;
}

int smtp_transfer_t::checkEnvelope(smtp_settings_t const& s, smtp_mail_t const& mail, QString* sender,
                                   QStringList* recipients, QString* message) {
    using E = smtp_client_t;
    auto refuse = [&](int value, QString const& text) {
        if (message) *message = text;
        return value;
    };
    QString from = mail.sender.address;
    if (from.isEmpty()) from = s.sender;
    if (from.isEmpty()) {
        if (!mime_composer_t::isAddrSpec(s.user))
            return refuse(E::MissingSender,
                          QStringLiteral("the message has no sender address and the user name is not an e-mail address"));
        from = s.user;
    }
    if (!mime_composer_t::isAddrSpec(from))
        return refuse(E::InvalidAddress, QStringLiteral("invalid sender address %1").arg(quoted(from)));
    QStringList all;
    for (auto const* list : {&mail.to, &mail.ccn}) {
        for (auto const& r : *list) {
            if (!mime_composer_t::isAddrSpec(r.address))
                return refuse(E::InvalidAddress, QStringLiteral("invalid recipient address %1").arg(quoted(r.address)));
            all << r.address;
        }
    }
    if (all.isEmpty()) return refuse(E::NoRecipients, QStringLiteral("the message has no recipients"));
    if (sender) *sender = from;
    if (recipients) *recipients = all;
    return E::NoError;
}

smtp_outcome_t smtp_transfer_t::exchange(request_t const* request) {
    using E = smtp_client_t;
    // --- settings, checked before anything is sent ----------------------
    QString settingsError;
    if (checkSettings(s_, &settingsError) != E::NoError) return fail(E::InvalidSettings, settingsError);
    QString const& conn = s_.connectionType;
    QString host = s_.host.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    QString const aceHost = isIpLiteral(host) ? host : QString::fromLatin1(QUrl::toAce(host));
    QString const ehlo = s_.clientName.isEmpty() ? machineName() : s_.clientName;
    if (!mime_composer_t::isDomain(ehlo))
        return fail(E::InvalidSettings, QStringLiteral("invalid client name for EHLO %1").arg(quoted(s_.clientName)));

    bool const ssl = conn == type_smtp_connection_type_t::SSL.ToString();
    bool const starttls = conn == type_smtp_connection_type_t::STARTTLS.ToString();
    useTls_ = ssl || starttls;
    bool const noAuth = s_.authMethod == type_smtp_auth_type_t::NONE.ToString() ||
                        (s_.authMethod == type_smtp_auth_type_t::AUTO.ToString() && s_.user.isEmpty());
    needAuth_ = !noAuth;
    if (needAuth_ && !useTls_ && !s_.password.isEmpty()) {
        if (isIpLiteral(host) && !isLoopbackLiteral(host))
            return fail(E::PlaintextPasswordRefused,
                        QStringLiteral("refusing to send the password to %1 without TLS: use STARTTLS or SSL").arg(host));
        // A name: every address it resolves to must be loopback.
        guardPlaintext_ = true;
    }
    // The CA certificates, parsed once per source and shared (ca_store_t).
    std::shared_ptr<ca_store_t const> caStore;
    if (useTls_) {
        QString caError;
        caStore = ca_store_t::forTransfer(s_.caFile, &caError);
        if (!caStore) return fail(E::CaFileMissing, caError);
    }
    QString const caFile = caStore ? caStore->source() : QString();

    // --- envelope, checked before anything is sent -----------------------
    QString sender;
    QStringList recipients;
    QByteArray composed;
    QByteArray const* payload = nullptr;
    if (request && request->mail) {
        QString error;
        int const v = checkEnvelope(s_, *request->mail, &sender, &recipients, &error);
        if (v != E::NoError) return fail(v, error);
        if (!mime_composer_t::composeMessage(*request->mail, sender, QDateTime::currentDateTime(),
                                             mime_composer_t::newMessageId(sender), &composed, &error))
            return fail(E::InternalError, error);
        payload = &composed;
    } else if (request) {
        sender = request->sender;
        recipients = request->recipients;
        if (!mime_composer_t::isAddrSpec(sender))
            return fail(E::InvalidAddress, QStringLiteral("invalid sender address %1").arg(quoted(sender)));
        for (QString const& r : recipients)
            if (!mime_composer_t::isAddrSpec(r))
                return fail(E::InvalidAddress, QStringLiteral("invalid recipient address %1").arg(quoted(r)));
        if (recipients.isEmpty()) return fail(E::NoRecipients, QStringLiteral("the message has no recipients"));
        payload = request->message;
    }
    QByteArray const from = '<' + sender.toLatin1() + '>';
    std::unique_ptr<curl_slist, slist_deleter_t> rcptList;
    int const rcptCount = recipients.size();
    for (QString const& r : recipients) {
        curl_slist* n = curl_slist_append(rcptList.get(), ('<' + r.toLatin1() + '>').constData());
        if (!n) return fail(E::InternalError, QStringLiteral("out of memory"));
        if (!rcptList) rcptList.reset(n);
    }

    // --- the transfer ----------------------------------------------------
    globalInit();
    std::unique_ptr<CURL, easy_deleter_t> easy(curl_easy_init());
    if (!easy) return fail(E::InternalError, QStringLiteral("could not create a libcurl handle"));
    CURL* c = easy.get();

    QString const urlHost = aceHost.contains(QLatin1Char(':')) ? QLatin1Char('[') + aceHost + QLatin1Char(']') : aceHost;
    // The URL path is the EHLO name (RFC 5321 4.1.1.1).
    QByteArray const url = (ssl ? QByteArray("smtps://") : QByteArray("smtp://")) + urlHost.toLatin1() + ':' +
                           QByteArray::number(s_.port) + '/' + QUrl::toPercentEncoding(ehlo, "[]:");
    QByteArray const user = s_.user.toUtf8();
    QByteArray password = s_.password.toUtf8();
    bool const xoauth2 = s_.authMethod == type_smtp_auth_type_t::XOAUTH2.ToString();
    if (needAuth_ && xoauth2 && s_.tokenSource) {
        smtp_token_source_t::token_t const token = s_.tokenSource->accessToken(false);
        if (!token.ok) return fail(token.errorValue, token.message);
        password = token.bearer.toUtf8();
    }
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s_.connectSeconds));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(s_.replySeconds));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s_.replySeconds));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(s_.totalSeconds));
    // The trace goes to our callback only, which keeps no credentials.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &smtp_transfer_t::onDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &smtp_transfer_t::onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    if (useTls_) {
        // Never CURLUSESSL_TRY: it goes on in plaintext without STARTTLS.
        if (starttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Only the CA store vouches: libcurl itself loads no file or folder.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &ca_store_t::sslContextFunction) != CURLE_OK ||
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, caStore.get()) != CURLE_OK)
            return fail(E::InternalError, QStringLiteral("libcurl's TLS library takes no CA store"));
        curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (needAuth_) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        if (xoauth2)
            curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, password.constData());
        else
            curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, loginOptions(s_.authMethod));
    }
    upload_t upload{payload, 0};
    if (payload) {
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcptList.get());
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
        // libcurl dot-stuffs the data and ends it with CRLF.CRLF (RFC 5321 4.5.2).
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload->size()));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &smtp_transfer_t::onRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &upload);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &smtp_transfer_t::onPrereq);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
    } else {
        // Greeting, EHLO, STARTTLS, EHLO and AUTH; stops before MAIL.
        curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    }

    started_ = true;
    CURLcode const rc = curl_easy_perform(c);
    if (stage_ == QLatin1String("QUIT")) stage_ = quitFrom_;
    if (rc == CURLE_OK && !payload && needAuth_ && !authOffered_) abortedNoAuth_ = true;

    // --- the outcome -------------------------------------------------------
    QString const where = QStringLiteral("%1:%2").arg(host).arg(s_.port);
    QString const detail = QString::fromUtf8(errbuf).trimmed();
    QString const curlText = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(rc)) : detail;
    auto stageFail = [&](int value, QString const& what) {
        return fail(value, QStringLiteral("%1 at %2 (%3, stage %4): %5").arg(what, where, conn, stage_, lastReply()));
    };
    QStringList rejected;
    QStringList rejectedTexts;
    for (rcpt_t const& r : rcpts_)
        if (r.code >= 400) {
            rejected << r.address;
            rejectedTexts << QStringLiteral("%1 (%2)").arg(r.address, r.reply);
        }

    if (refusedPlaintext_)
        return fail(E::PlaintextPasswordRefused, QStringLiteral("refusing to send the password to %1 without TLS "
                                                                "(not a loopback address): use STARTTLS or SSL")
                                                     .arg(where));
    if (abortedNoAuth_)
        return stageFail(E::NoAuthOffered, QStringLiteral("the server offered no authentication"));

    smtp_outcome_t o;
    switch (rc) {
    case CURLE_OK:
        if (!rejected.isEmpty()) {
            o = fail(E::SomeRecipientsRejected,
                     QStringLiteral("sent, but the server refused %1 of %2 recipients: %3")
                         .arg(rejected.size())
                         .arg(rcptCount)
                         .arg(rejectedTexts.join(QStringLiteral(", "))));
        }
        o.ok = true;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        o = fail(E::NameLookupFailed, QStringLiteral("cannot resolve the server name %1: %2").arg(quoted(host), curlText));
        break;
    case CURLE_COULDNT_CONNECT:
        o = fail(E::ConnectFailed, QStringLiteral("cannot connect to %1: %2").arg(where, curlText));
        break;
    case CURLE_OPERATION_TIMEDOUT:
        o = stageFail(E::Timeout, QStringLiteral("time limit reached (%1)").arg(curlText));
        break;
    case CURLE_SSL_CACERT_BADFILE:
        o = fail(E::CaFileMissing, QStringLiteral("cannot load the CA file %1: %2").arg(quoted(caFile), curlText));
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        o = stageFail(E::CertificateRejected, QStringLiteral("server certificate rejected (%1)").arg(curlText));
        break;
    case CURLE_SSL_CONNECT_ERROR:
        o = stageFail(E::TlsHandshakeFailed, QStringLiteral("TLS handshake failed (%1)").arg(curlText));
        break;
    case CURLE_USE_SSL_FAILED:
        o = stageFail(E::StartTlsNotOffered, QStringLiteral("the server does not offer STARTTLS or refused it; "
                                                            "nothing was sent without TLS"));
        break;
    case CURLE_LOGIN_DENIED:
        if (!authSent_ && authOffered_)
            o = stageFail(E::AuthMechanismUnavailable,
                          QStringLiteral("the server does not offer authentication method %1 (offers %2)")
                              .arg(s_.authMethod, offeredMechs_.join(QLatin1Char(' '))));
        else if (!authOffered_)
            o = stageFail(E::NoAuthOffered, QStringLiteral("the server offered no authentication"));
        else
            o = stageFail(E::LoginDenied, QStringLiteral("login denied for user %1").arg(quoted(s_.user)));
        break;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
        o = fail(E::InternalError, QStringLiteral("libcurl: %1").arg(curlText));
        break;
    default:
        if (replyCode_ >= 400 && stage_ == QLatin1String("RCPT TO") && rejected.size() == rcptCount)
            o = stageFail(E::AllRecipientsRejected,
                          QStringLiteral("the server refused every recipient: %1").arg(rejectedTexts.join(QStringLiteral(", "))));
        else if (replyCode_ >= 400 && replyCode_ < 500)
            o = stageFail(E::TemporaryFailure, QStringLiteral("temporary failure"));
        else if (replyCode_ >= 500)
            o = stageFail(E::PermanentFailure, QStringLiteral("permanent failure"));
        else
            o = stageFail(E::ConnectionDropped, QStringLiteral("connection lost (%1)").arg(curlText));
        break;
    }
    o.rejected = rejected;
    return o;
}
