// Where the client takes its CA certificates from (the configured file,
// LIBSMTP_CA_FILE, the Android system folder) and the store parsed once per
// source, against the loopback receiver with TLS (tests/smtp_server.py).

#include "ca_store_t.h"
#include "smtp_client_t.h"
#include "smtp_environment_t.h"
#include "smtp_runtime_t.h"
#include "smtp_peer_t.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Both the receiver's command line (serverArgs) and the client (tlsClient) take the login from
// these two constants, so a failed transfer in these tests cannot come from differing credentials.
const QString kUser = QStringLiteral("robot@example.org");
const QString kPassword = QStringLiteral("s3cr3t-Pa55");

// The mode is handed on to the receiver as it stands: the callers here pass "starttls" for a
// client on STARTTLS and "implicit" for one on SSL. The two sides have to be changed together.
QStringList serverArgs(const char* tls) {
    return {QStringLiteral("--tls"), QString::fromLatin1(tls), QStringLiteral("--user"), kUser,
        QStringLiteral("--password"), kPassword};
}

// An unreadable file and an empty one both give an empty array. Callers that need the content have
// to check it, as the SetUp of ca_store_cache does.
QByteArray readAll(QString const& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates first, so a shorter text leaves no tail of the old one. A short write counts as
// failure, and f is closed on return, so the data is on disk for the next reader.
bool writeFile(QString const& path, QByteArray const& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Returns standard output alone and reports no failure: if openssl does not start, or refuses its
// input, the result is simply empty. androidFolder relies on that to notice files that are no
// certificate.
QByteArray openssl(QStringList const& args) {
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

// The test CAs by name: "ca" vouches for the receiver, "other" does not,
// "expired" is "ca" (same name and key) with a validity that has ended,
// "garbage" is a file that looks like PEM and is none.
class cert_kit_t {
public:
    // The scratch folder belongs to the caller and has to outlive the kit, since the made files
    // are written there and handed out as paths.
    explicit cert_kit_t(QString const& scratch) : scratch_(scratch) {}

    // Gives a path in each case. The receiver's own CAs are used in place, the others are made on
    // first request. A name that is not handled here yields a path to a file that does not exist.
    QString file(QString const& name) {
        QString const dir = smtp_peer_t::certDir();
        if (name == QLatin1String("ca")) return dir + QStringLiteral("/ca.pem");
        if (name == QLatin1String("other")) return dir + QStringLiteral("/other-ca.pem");
        QString const path = scratch_ + QLatin1Char('/') + name + QStringLiteral(".pem");
        // Made files are kept for the life of the scratch folder, so asking twice for "expired"
        // runs openssl once and gives the same file.
        if (QFile::exists(path)) return path;
        // Signing ca.pem again with its own key keeps name and key, and a lifetime of -1 days puts
        // the end before the start. Only the validity can then make the outcome differ from "ca".
        if (name == QLatin1String("expired"))
            openssl({QStringLiteral("x509"), QStringLiteral("-in"), dir + QStringLiteral("/ca.pem"),
                QStringLiteral("-signkey"), dir + QStringLiteral("/ca.key"), QStringLiteral("-days"),
                QStringLiteral("-1"), QStringLiteral("-out"), path});
        else if (name == QLatin1String("garbage"))
            writeFile(path, "-----BEGIN CERTIFICATE-----\nnot base64 at all !!\n-----END CERTIFICATE-----\n");
        else if (name == QLatin1String("empty"))
            writeFile(path, QByteArray());
        return path;
    }

    // A folder in Android's layout: one PEM file a certificate named by the
    // old subject hash, the certificate's text after the PEM block.
    QString androidFolder(QString const& path, QStringList const& names) {
        // The folder is made even when names is empty, which is how a row gets a folder that
        // exists but holds nothing.
        QDir().mkpath(path);
        for (QString const& n : names) {
            QString const pem = file(n);
            QByteArray hash = openssl({QStringLiteral("x509"), QStringLiteral("-subject_hash_old"),
                                          QStringLiteral("-noout"), QStringLiteral("-in"), pem})
                                  .trimmed();
            // For "garbage" openssl prints no hash, so the file becomes garbage.0 and still sits
            // in the folder like a certificate would.
            if (hash.isEmpty()) hash = n.toLatin1();  // not a certificate: any name
            // Certificates with the same subject share a hash and must not overwrite each other.
            // "ca" and "expired" in one folder would become HASH.0 and HASH.1.
            int suffix = 0;
            while (QFile::exists(path + QStringLiteral("/%1.%2").arg(QString::fromLatin1(hash)).arg(suffix))) ++suffix;
            QByteArray const text = openssl({QStringLiteral("x509"), QStringLiteral("-text"), QStringLiteral("-noout"),
                QStringLiteral("-in"), pem});
            // The PEM block comes first and the readable dump after it, so a reader of the folder
            // has to cope with text outside the block. For a file that is no certificate the dump
            // is empty.
            writeFile(path + QStringLiteral("/%1.%2").arg(QString::fromLatin1(hash)).arg(suffix), readAll(pem) + text);
        }
        return path;
    }

private:
    QString scratch_;
};

// Leaves the CA unset on purpose: each caller chooses it with setCA, and some also a runtime,
// before the first test(). The peer has to be started already, because its port is copied in here.
std::unique_ptr<smtp_client_t> tlsClient(smtp_peer_t const& peer, QString const& conn) {
    auto c = std::make_unique<smtp_client_t>(
        QStringLiteral("127.0.0.1"), peer.port(), conn, QStringLiteral("client.example.org"));
    c->setUser(kUser);
    c->setPassword(kPassword);
    c->setAuthMethod(QStringLiteral("PLAIN"));
    c->setTimeouts(5, 5, 20);
    return c;
}

// Clears the variables in a destructor because a failed ASSERT returns from the test body early.
// Without it the next row, or another test in this process, would make its runtime from leftover
// values.
class environment_guard_t {
public:
    ~environment_guard_t() {
        qunsetenv("LIBSMTP_CA_FILE");
        qunsetenv("LIBSMTP_SYSTEM_CA_DIRS");
    }
};

}  // namespace

// --- which certificates vouch for the server --------------------------------

struct ca_row_t {
    // Becomes part of the test's name in gtest, so it may hold only letters, digits and
    // underscores and must be unique within the table.
    const char* name;
    const char* configured;   // a kit name, "missing", or "folder" (a folder given as the CA file)
    const char* folders;      // LIBSMTP_SYSTEM_CA_DIRS: folders separated by ';', each "-" (does not
                              // exist) or kit names joined by '+' (empty: an empty folder); null: unset
    const char* environment;  // LIBSMTP_CA_FILE as a kit name; null: unset
    smtp_client_t::SmtpError expected;
};

// gtest calls this to show the parameter in its output. Without it a failing row would be printed
// as raw bytes of the struct.
void PrintTo(ca_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_ca_sources : public ::testing::TestWithParam<ca_row_t> {};

TEST_P(smtp_ca_sources, decide_the_outcome) {
    ca_row_t const r = GetParam();
    environment_guard_t env;
    // Each row runs over both ways into TLS, with a fresh receiver and scratch folder each time,
    // so nothing made for STARTTLS is left over for SSL.
    for (const char* conn : {"STARTTLS", "SSL"}) {
        SCOPED_TRACE(conn);
        smtp_peer_t peer(serverArgs(QByteArray(conn) == "SSL" ? "implicit" : "starttls"));
        ASSERT_TRUE(peer.started());
        QTemporaryDir scratch;
        cert_kit_t kit(scratch.path());

        // This path is what "missing" means. Its parent folder does not exist either, and the
        // branches below replace it for the other values.
        QString configured = scratch.path() + QStringLiteral("/nonexistent/ca-certificates.crt");
        // Wrapped in a QByteArray so that == compares the text. Comparing the const char* members
        // directly would compare addresses.
        QByteArray const c(r.configured);
        if (c == "folder")
            configured = kit.androidFolder(scratch.path() + QStringLiteral("/as-file"), {QStringLiteral("ca")});
        else if (c == "other+ca") {
            // Two PEM blocks in one file with the matching CA second, so a reader that stops after
            // the first certificate would fail this row.
            configured = scratch.path() + QStringLiteral("/bundle.pem");
            writeFile(configured, readAll(kit.file(QStringLiteral("other"))) + readAll(kit.file(QStringLiteral("ca"))));
        } else if (c != "missing")
            configured = kit.file(QString::fromLatin1(r.configured));
        // Null and "" differ: null leaves the variable unset, while "" splits into one empty spec
        // and so makes one folder, system0, without files.
        if (r.folders) {
            QStringList dirs;
            int i = 0;
            // For "-;ca+other" the first spec only reserves the path system0, and the second makes
            // system1 with two certificates. The order of the specs is the order in which the
            // client is offered the folders.
            for (QString const& spec : QString::fromLatin1(r.folders).split(QLatin1Char(';'))) {
                QString const path = scratch.path() + QStringLiteral("/system%1").arg(i++);
                if (spec != QLatin1String("-"))
                    kit.androidFolder(path, spec.split(QLatin1Char('+'), Qt::SkipEmptyParts));
                // Added for "-" as well, so the list names a folder that is not there and the
                // client has to pass over it.
                dirs << path;
            }
            // The specs in the table are separated by ';', the variable itself by ':'.
            qputenv("LIBSMTP_SYSTEM_CA_DIRS", dirs.join(QLatin1Char(':')).toLocal8Bit());
        } else {
            qunsetenv("LIBSMTP_SYSTEM_CA_DIRS");
        }
        if (r.environment)
            qputenv("LIBSMTP_CA_FILE", kit.file(QString::fromLatin1(r.environment)).toLocal8Bit());
        else
            qunsetenv("LIBSMTP_CA_FILE");

        // Has to come after the variables are set and before the client uses it, and is made anew
        // for each connection type. A runtime made earlier would carry the previous row's sources.
        smtp_runtime_t runtime;  // reads the environment set above
        auto client = tlsClient(peer, QString::fromLatin1(conn));
        client->setRuntime(runtime);
        client->setCA(configured);
        bool const ok = client->test();
        EXPECT_EQ(client->getErrorValue(), int(r.expected)) << client->getErrorMessage().toStdString();
        EXPECT_EQ(ok, r.expected == smtp_client_t::NoError);
        // Without usable certificates the transfer has to end before the client says anything, so
        // the receiver's record must be empty, not merely free of a login.
        if (r.expected == smtp_client_t::CaFileMissing) {
            EXPECT_TRUE(peer.dialogue().isEmpty()) << peer.dialogue().toStdString();
        }
        // Whatever the reason for the refusal, the password must not have been offered: no line
        // the receiver got may start with AUTH.
        if (r.expected != smtp_client_t::NoError) {
            for (QString const& l : peer.clientLines())
                EXPECT_FALSE(l.startsWith(QLatin1String("AUTH"))) << l.toStdString();
        }
    }
}

// The expected values tell a source that was used from one that was skipped. In
// "only_the_first_existing_folder_counts" the folders are "other;ca": system0 exists, so system1
// is not consulted and the result is CertificateRejected, though system1 holds the right CA.
INSTANTIATE_TEST_SUITE_P(table, smtp_ca_sources,
    ::testing::Values(
        // A configured file that exists is used, and nothing else.
        ca_row_t{"file_with_the_ca", "ca", "ca", nullptr, smtp_client_t::NoError},
        ca_row_t{"file_of_several_certificates", "other+ca", nullptr, nullptr, smtp_client_t::NoError},
        ca_row_t{"file_with_another_ca_beats_the_folder", "other", "ca", nullptr, smtp_client_t::CertificateRejected},
        ca_row_t{"file_with_an_expired_ca", "expired", nullptr, nullptr, smtp_client_t::CertificateRejected},
        ca_row_t{"empty_file_is_no_reason_for_the_folder", "empty", "ca", nullptr, smtp_client_t::CaFileMissing},
        ca_row_t{"malformed_file", "garbage", "ca", nullptr, smtp_client_t::CaFileMissing},
        ca_row_t{"folder_given_as_the_file", "folder", "ca", nullptr, smtp_client_t::CaFileMissing},
        // The configured file does not exist: the first system folder that does.
        ca_row_t{"android_folder_with_the_ca", "missing", "-;ca+other", nullptr, smtp_client_t::NoError},
        ca_row_t{"android_folder_with_another_ca", "missing", "other", nullptr, smtp_client_t::CertificateRejected},
        ca_row_t{
            "android_folder_with_an_expired_ca", "missing", "expired", nullptr, smtp_client_t::CertificateRejected},
        ca_row_t{"only_the_first_existing_folder_counts", "missing", "other;ca", nullptr,
            smtp_client_t::CertificateRejected},
        ca_row_t{"empty_android_folder", "missing", "", nullptr, smtp_client_t::CaFileMissing},
        ca_row_t{
            "android_folder_without_certificates", "missing", "garbage+empty", nullptr, smtp_client_t::CaFileMissing},
        ca_row_t{"no_file_and_no_folder", "missing", "-;-", nullptr, smtp_client_t::CaFileMissing},
        // LIBSMTP_CA_FILE wins over all of it.
        ca_row_t{"environment_beats_the_folder", "missing", "ca", "other", smtp_client_t::CertificateRejected},
        ca_row_t{"environment_beats_the_file", "other", nullptr, "ca", smtp_client_t::NoError},
        ca_row_t{
            "environment_empty_file_is_no_reason_for_the_file", "ca", nullptr, "empty", smtp_client_t::CaFileMissing}),
    [](::testing::TestParamInfo<ca_row_t> const& i) { return std::string(i.param.name); });

// The host name is still checked: a name the certificate does not carry,
// for the same address, is refused.
TEST(smtp_client, ca_store_keeps_the_host_name_check) {
    // Zeroed and filled to one byte less than its size, so the name stays terminated even when
    // gethostname cuts it short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    QString const name = QString::fromLatin1(host);
    bool loopback = false;
    addrinfo hints{};
    // Restricts the answers to IPv4, which is what makes the cast to sockaddr_in in the loop
    // valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (!name.isEmpty() && getaddrinfo(host, nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next)
            loopback = loopback || ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) == 0x7f000001;
        // The list is allocated by getaddrinfo and is freed only in this branch, where the call
        // has succeeded.
        freeaddrinfo(found);
    }
    if (name.isEmpty() || name == QLatin1String("localhost") || !loopback)
        GTEST_SKIP() << "this machine's host name does not resolve to 127.0.0.1";
    smtp_peer_t peer(serverArgs("implicit"));
    ASSERT_TRUE(peer.started());
    auto c = tlsClient(peer, QStringLiteral("SSL"));
    c->setCA(peer.caFile());
    // The control run: the same client, port and CA succeed under the address, so the refusal
    // after setHost can only come from the name.
    EXPECT_TRUE(c->test()) << c->getErrorMessage().toStdString();
    c->setHost(name);
    EXPECT_FALSE(c->test());
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::CertificateRejected) << c->getErrorMessage().toStdString();
}

// A CA file replaced while the process runs is read again before the next
// transfer: the old certificates no longer vouch.
TEST(smtp_client, ca_file_changed_is_read_again) {
    smtp_peer_t peer(serverArgs("implicit"));
    ASSERT_TRUE(peer.started());
    QTemporaryDir scratch;
    QString const file = scratch.path() + QStringLiteral("/ca.pem");
    QByteArray const ca = readAll(peer.caFile());
    QByteArray const other = readAll(smtp_peer_t::certDir() + QStringLiteral("/other-ca.pem"));
    ASSERT_TRUE(writeFile(file, ca));
    // One client is kept through all the changes, so each test() meets whatever the previous one
    // left cached.
    auto c = tlsClient(peer, QStringLiteral("SSL"));
    c->setCA(file);
    EXPECT_TRUE(c->test()) << c->getErrorMessage().toStdString();
    ASSERT_TRUE(writeFile(file, other));
    EXPECT_FALSE(c->test());
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::CertificateRejected) << c->getErrorMessage().toStdString();
    // Putting the first content back must work as well, which shows that the refusal came from the
    // file's content and not from a state the client was stuck in.
    ASSERT_TRUE(writeFile(file, ca));
    EXPECT_TRUE(c->test()) << c->getErrorMessage().toStdString();
    ASSERT_TRUE(QFile::remove(file));
    // With the file gone the client would turn to the system folders. The list is replaced before
    // the runtime is made, since that is when the environment is read, so the machine's own
    // folders play no part.
    qputenv("LIBSMTP_SYSTEM_CA_DIRS", "");
    smtp_runtime_t withoutFolders;
    c->setRuntime(withoutFolders);
    EXPECT_FALSE(c->test());
    EXPECT_EQ(c->getErrorValue(), smtp_client_t::CaFileMissing) << c->getErrorMessage().toStdString();
    qunsetenv("LIBSMTP_SYSTEM_CA_DIRS");
}

// Transfers on several threads at once share one store.
TEST(smtp_client, ca_store_shared_by_concurrent_transfers) {
    smtp_peer_t peer(serverArgs("implicit"));
    ASSERT_TRUE(peer.started());
    // Atomic because the threads count at the same time. They leave the assertions to the main
    // thread, which reads the total after joining them.
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread makes its own client, so the QObject belongs to the thread that uses it.
            // What the threads share is the receiver, captured by reference, and the store behind
            // the same CA path.
            auto c = tlsClient(peer, QStringLiteral("SSL"));
            c->setCA(peer.caFile());
            for (int i = 0; i < 3; ++i)
                if (c->test()) ++passed;
        });
    // Has to precede the check and the end of the scope: the threads still refer to peer and
    // passed. Four threads with three transfers each give the 12 expected below.
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 12);
}

// --- the store itself: read once, read again when the source changes -----------

class ca_store_cache : public ::testing::Test {
protected:
    // The receiver is needed only until its certificates exist; it ends with this function, and
    // the tests work on the copies in memory. A failed ASSERT here keeps gtest from running the
    // test body.
    void SetUp() override {
        smtp_peer_t peer({QStringLiteral("--tls"), QStringLiteral("starttls")});  // makes the test CAs
        ASSERT_TRUE(peer.started());
        ca_ = readAll(smtp_peer_t::certDir() + QStringLiteral("/ca.pem"));
        other_ = readAll(smtp_peer_t::certDir() + QStringLiteral("/other-ca.pem"));
        ASSERT_FALSE(ca_.isEmpty());
        ASSERT_FALSE(other_.isEmpty());
    }
    // gtest makes a new fixture object for each test, so every test starts with an empty folder of
    // its own.
    QTemporaryDir dir_;
    QByteArray ca_, other_;
};

TEST_F(ca_store_cache, file_is_parsed_once_and_again_after_a_change) {
    QString const file = dir_.path() + QStringLiteral("/bundle.pem");
    ASSERT_TRUE(writeFile(file, ca_));
    // The cache is used directly, without client or receiver, so that the identity of the stores
    // it hands out can be compared.
    ca_store_t::cache_t cache{smtp_environment_t()};
    QString error;
    auto const first = cache.forFile(file, &error);
    ASSERT_TRUE(first) << error.toStdString();
    EXPECT_EQ(first->count(), 1);
    // Compares the pointers and not the contents: an equal store parsed a second time would fail
    // here.
    EXPECT_EQ(cache.forFile(file, &error), first);  // unchanged: the same store

    ASSERT_TRUE(writeFile(file, ca_ + other_));
    auto const second = cache.forFile(file, &error);
    ASSERT_TRUE(second) << error.toStdString();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->count(), 2);
    EXPECT_EQ(first->count(), 1);  // a store handed out stays as it was

    // Same size, other content, written a second later: the modification
    // time tells (set, as a write within one clock tick keeps it).
    QByteArray const same = other_ + ca_;
    // Swapping the two certificates keeps the length, so the size alone cannot give the change
    // away and the next lookup depends on the modification time.
    ASSERT_EQ(same.size(), (ca_ + other_).size());
    QDateTime const before = QFileInfo(file).lastModified();
    ASSERT_TRUE(writeFile(file, same));
    {
        // ReadWrite does not truncate, so the content just written stays. The inner block closes
        // the file before the cache looks at it again.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(before.addSecs(1), QFileDevice::FileModificationTime));
    }
    EXPECT_NE(cache.forFile(file, &error), second);

    // An emptied file must not fall back to the store cached before: the result is null and the
    // error says why.
    ASSERT_TRUE(writeFile(file, QByteArray()));
    EXPECT_FALSE(cache.forFile(file, &error));
    EXPECT_TRUE(error.contains(QLatin1String("missing or unreadable"))) << error.toStdString();
}

TEST_F(ca_store_cache, folder_is_read_again_when_a_file_is_added) {
    QString const folder = dir_.path() + QStringLiteral("/cacerts");
    ASSERT_TRUE(QDir().mkpath(folder));
    ca_store_t::cache_t cache{smtp_environment_t()};
    QString error;
    // The folder exists but is empty, so this also checks that a failed lookup is not remembered
    // once a certificate arrives.
    EXPECT_FALSE(cache.forFolder(folder, &error));
    EXPECT_TRUE(error.contains(QLatin1String("holds no certificate"))) << error.toStdString();

    ASSERT_TRUE(writeFile(folder + QStringLiteral("/a.0"), ca_ + "\nCertificate text after the block\n"));
    auto const one = cache.forFolder(folder, &error);
    ASSERT_TRUE(one) << error.toStdString();
    EXPECT_EQ(one->count(), 1);
    EXPECT_EQ(cache.forFolder(folder, &error), one);

    ASSERT_TRUE(writeFile(folder + QStringLiteral("/b.0"), other_));
    // A file without a PEM block is passed over and does not spoil the folder: the count below is
    // 2, from a.0 and b.0.
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/README"), "not a certificate\n"));
    auto const two = cache.forFolder(folder, &error);
    ASSERT_TRUE(two) << error.toStdString();
    EXPECT_EQ(two->count(), 2);
}

// --- chains of more than one level -------------------------------------------
//
// A transfer's store gets only the certificates of the source a chain from
// the server's certificates can reach. A root signs an intermediate that
// signs the server's certificate; a decoy root has the root's name but
// another key; an expired root is the root (name and key) with a validity
// that has ended. The receiver sends its certificate with or without the
// intermediate.

namespace {

class chain_kit_t {
public:
    // make() runs only if the temporary folder exists. A constructor cannot use ASSERT, so the
    // result is kept for ok(), which a test has to check before it asks for files.
    chain_kit_t() { ok_ = dir_.isValid() && make(); }
    bool ok() const { return ok_; }
    QString file(QString const& name) const { return dir_.path() + QLatin1Char('/') + name + QStringLiteral(".pem"); }
    // A --cert-dir for the receiver: it sends the leaf, and the
    // intermediate when withIntermediate.
    QString serverDir(bool withIntermediate) const {
        // Separate folders for the two variants, so that making one does not alter the
        // certificates of the other.
        QString const d =
            dir_.path() + (withIntermediate ? QStringLiteral("/sends-chain") : QStringLiteral("/sends-leaf"));
        QDir().mkpath(d);
        writeFile(d + QStringLiteral("/server.pem"),
            readAll(file(QStringLiteral("leaf"))) +
                (withIntermediate ? readAll(file(QStringLiteral("int"))) : QByteArray()));
        // QFile::copy refuses to overwrite, so a key left by an earlier call has to go first. On
        // the first call there is nothing to remove and the result does not matter.
        QFile::remove(d + QStringLiteral("/server.key"));
        QFile::copy(dir_.path() + QStringLiteral("/leaf.key"), d + QStringLiteral("/server.key"));
        writeFile(d + QStringLiteral("/done"), QByteArray());  // the receiver makes no certificates of its own
        return d;
    }

private:
    // Runs in the kit's folder, which lets the callers below pass bare file names. Succeeds only
    // if openssl ended in time with exit code 0.
    bool run(QStringList const& args) const {
        QProcess p;
        p.setWorkingDirectory(dir_.path());
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }
    // Makes a new key each time. With selfSigned the result is a finished NAME.pem, otherwise a
    // request NAME.csr that sign() turns into a certificate.
    bool key(QString const& name, QString const& subject, bool selfSigned) const {
        QStringList args{QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
            QStringLiteral("-subj"), subject, QStringLiteral("-keyout"), name + QStringLiteral(".key")};
        if (selfSigned)
            args << QStringLiteral("-x509") << QStringLiteral("-days") << QStringLiteral("2") << QStringLiteral("-out")
                 << name + QStringLiteral(".pem");
        else
            args << QStringLiteral("-out") << name + QStringLiteral(".csr");
        return run(args);
    }
    // Needs NAME.csr as well as the signer's .pem and .key, so key() must have run for name, and
    // the signer must be complete.
    bool sign(QString const& name, QString const& by, QString const& ext) const {
        return run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
            name + QStringLiteral(".csr"), QStringLiteral("-CA"), by + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
            by + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
            QStringLiteral("2"), QStringLiteral("-extfile"), ext, QStringLiteral("-out"),
            name + QStringLiteral(".pem")});
    }
    bool make() {
        // The decoy and the root get the same subject but separate calls of key(), hence different
        // keys. The && chain below keeps the order the signatures need, root before int before
        // leaf, and stops at the first failure.
        QString const root = QStringLiteral("/CN=libsmtp chain root");
        return writeFile(dir_.path() + QStringLiteral("/ca.ext"),
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n") &&
               writeFile(dir_.path() + QStringLiteral("/leaf.ext"),
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n") &&
               key(QStringLiteral("decoy"), root, true) && key(QStringLiteral("root"), root, true) &&
               key(QStringLiteral("int"), QStringLiteral("/CN=libsmtp chain intermediate"), false) &&
               sign(QStringLiteral("int"), QStringLiteral("root"), QStringLiteral("ca.ext")) &&
               key(QStringLiteral("leaf"), QStringLiteral("/CN=127.0.0.1"), false) &&
               sign(QStringLiteral("leaf"), QStringLiteral("int"), QStringLiteral("leaf.ext")) &&
               run({QStringLiteral("x509"), QStringLiteral("-in"), QStringLiteral("root.pem"),
                   QStringLiteral("-signkey"), QStringLiteral("root.key"), QStringLiteral("-days"),
                   QStringLiteral("-1"), QStringLiteral("-out"), QStringLiteral("root-expired.pem")});
    }

    QTemporaryDir dir_;
    bool ok_ = false;
};

}  // namespace

struct chain_row_t {
    const char* name;
    bool sendsIntermediate;
    const char* caFile;  // kit names joined by '+', in this order; "ca": the receiver's usual test CA
    smtp_client_t::SmtpError expected;
};

void PrintTo(chain_row_t const& r, std::ostream* os) { *os << r.name; }

class smtp_ca_chains : public ::testing::TestWithParam<chain_row_t> {};

TEST_P(smtp_ca_chains, are_checked_as_against_the_whole_file) {
    chain_row_t const r = GetParam();
    // Declared before the peer so that it is destroyed after it: the receiver works with the files
    // in the kit's temporary folder.
    chain_kit_t kit;
    ASSERT_TRUE(kit.ok());
    smtp_peer_t peer(serverArgs("implicit") << QStringLiteral("--cert-dir") << kit.serverDir(r.sendsIntermediate));
    ASSERT_TRUE(peer.started());
    QTemporaryDir scratch;
    QString const caFile = scratch.path() + QStringLiteral("/bundle.pem");
    QByteArray bundle;
    // Keeps the order of the row, which matters for "decoy+root": there the certificate with the
    // right name and the wrong key is met first.
    for (QString const& n : QString::fromLatin1(r.caFile).split(QLatin1Char('+')))
        bundle += readAll(n == QLatin1String("ca") ? smtp_peer_t::certDir() + QStringLiteral("/ca.pem") : kit.file(n));
    ASSERT_TRUE(writeFile(caFile, bundle));
    auto c = tlsClient(peer, QStringLiteral("SSL"));
    c->setCA(caFile);
    EXPECT_EQ(c->test(), r.expected == smtp_client_t::NoError);
    EXPECT_EQ(c->getErrorValue(), int(r.expected)) << c->getErrorMessage().toStdString();
}

// In "root_alone_for_a_leaf" the receiver sends the leaf only and the file holds only the root.
// The intermediate that links them is in neither, so no chain can be built; the row above adds it
// to the file and passes.
INSTANTIATE_TEST_SUITE_P(table, smtp_ca_chains,
    ::testing::Values(chain_row_t{"root_for_a_sent_chain", true, "ca+root", smtp_client_t::NoError},
        chain_row_t{"intermediate_and_root_for_a_leaf", false, "root+int", smtp_client_t::NoError},
        chain_row_t{"root_alone_for_a_leaf", false, "root", smtp_client_t::CertificateRejected},
        chain_row_t{"intermediate_alone_is_an_anchor", true, "int", smtp_client_t::NoError},
        chain_row_t{"the_leaf_itself_is_an_anchor", false, "leaf", smtp_client_t::NoError},
        chain_row_t{"decoy_of_the_same_name_first", true, "decoy+root", smtp_client_t::NoError},
        chain_row_t{"decoy_alone", true, "decoy", smtp_client_t::CertificateRejected},
        // libcurl lets a chain end at the first trusted certificate (partial
        // chains), with its own loading as with this store.
        chain_row_t{"expired_root_above_a_trusted_intermediate", false, "int+root-expired", smtp_client_t::NoError},
        chain_row_t{"unrelated_ca", true, "ca", smtp_client_t::CertificateRejected}),
    [](::testing::TestParamInfo<chain_row_t> const& i) { return std::string(i.param.name); });
