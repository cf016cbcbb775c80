#pragma once
// Private: the secrets of one session (the password or bearer token) and
// every base64 form in which the session sends them (the PLAIN and XOAUTH2
// blobs, the LOGIN password line), so that a server reply quoting one of
// them - whole or in part - is masked before it is used anywhere: in an
// outcome, an error text or a log line.

#include <QByteArray>
#include <QList>

class smtp_secrets_t {
public:
    static constexpr char mask_text[] = "****";

    // A secret as it is (a password, a token); its base64 is added too.
    void addSecret(QByteArray const& secret);
    // A line as it goes on the wire (base64) that carries a secret.
    void addWireForm(QByteArray const& base64);

    // text with every secret replaced by "****", and every piece of eight
    // or more characters of a secret or a wire form too; a piece inside a
    // run of base64 characters takes the whole run.
    QByteArray mask(QByteArray const& text) const;

private:
    QList<QByteArray> secrets_;  // matched exactly
    QList<QByteArray> forms_;    // matched in part too
};
