#include "smtp_t.h"

#include <gtest/gtest.h>

#include <QMetaMethod>

namespace {

// The index counts from the class's own first method, not from the start of the inherited list.
struct method_row {
    int index;
    QMetaMethod::MethodType kind;
    QMetaMethod::Access access;
    const char* signature;
};

void PrintTo(method_row const& row, std::ostream* os) { *os << row.index << " " << row.signature; }

class MetaMethod : public ::testing::TestWithParam<method_row> {};

}  // namespace

TEST_P(MetaMethod, StandsAtItsIndexWithItsKindAccessAndSignature) {
    auto const row = GetParam();
    QMetaObject const& mo = smtp_engine::smtp_t::staticMetaObject;
    // Methods inherited from QObject come first in the meta-object, so methodOffset() is added to
    // reach the class's own.
    int const index = mo.methodOffset() + row.index;
    ASSERT_LT(index, mo.methodCount());
    QMetaMethod const m = mo.method(index);
    // Signatures are in Qt's normalised form: no parameter names, no spaces, and const references
    // written as plain types. A new row has to use the same form.
    EXPECT_EQ(m.methodSignature(), QByteArray(row.signature));
    EXPECT_EQ(m.methodType(), row.kind);
    EXPECT_EQ(m.access(), row.access);
}

INSTANTIATE_TEST_SUITE_P(Engine, MetaMethod,
    ::testing::Values(method_row{0, QMetaMethod::Signal, QMetaMethod::Public, "connect_login_send(email_message_t)"},
        method_row{1, QMetaMethod::Signal, QMetaMethod::Public, "reinit_smtp_client()"},
        method_row{2, QMetaMethod::Signal, QMetaMethod::Public, "onSMTPNotification(QString,int,QStringList)"},
        method_row{3, QMetaMethod::Slot, QMetaMethod::Public, "init(database_t*)"},
        method_row{4, QMetaMethod::Slot, QMetaMethod::Private, "onRealtimeChangeDatabase(QJsonObject)"},
        method_row{5, QMetaMethod::Slot, QMetaMethod::Private, "onPersistentChangeDatabase(QJsonObject)"},
        method_row{6, QMetaMethod::Slot, QMetaMethod::Public, "sendEmails(QList<ps_email_notify_t>,QString,QString)"},
        method_row{7, QMetaMethod::Slot, QMetaMethod::Public, "test_email(ps_smtp_notify_t)"},
        method_row{8, QMetaMethod::Slot, QMetaMethod::Private, "init_smtp()"},
        method_row{9, QMetaMethod::Slot, QMetaMethod::Private, "smtpError(smtp_client_t::SmtpError)"},
        method_row{10, QMetaMethod::Slot, QMetaMethod::Private, "onPersistentChangeNotifySMTP(QJsonObject)"}),
    [](auto const& info) { return "index" + std::to_string(info.param.index); });

TEST(EngineMetaObject, ClassNameConstructorsAndNothingElse) {
    QMetaObject const& mo = smtp_engine::smtp_t::staticMetaObject;
    EXPECT_STREQ(mo.className(), "smtp_engine::smtp_t");
    // Subtracting the offset leaves out what QObject contributes. The 11 stands for indices 0 to
    // 10 of the table above, so a new signal or slot needs both a row and a new count.
    EXPECT_EQ(mo.methodCount() - mo.methodOffset(), 11);
    EXPECT_EQ(mo.propertyCount() - mo.propertyOffset(), 0);
    EXPECT_EQ(mo.enumeratorCount() - mo.enumeratorOffset(), 0);
    EXPECT_EQ(mo.classInfoCount() - mo.classInfoOffset(), 0);
    ASSERT_EQ(mo.constructorCount(), 2);
    // Constructors are not inherited, so their indices start at 0 without an offset.
    EXPECT_EQ(mo.constructor(0).methodSignature(), QByteArray("smtp_t(database_t*,QObject*)"));
    EXPECT_EQ(mo.constructor(1).methodSignature(), QByteArray("smtp_t(database_t*)"));
}
