#pragma once

// This machine's key pair and the self-signed certificate that names its machine id: what it
// shows a peer when they pair and when their traffic is encrypted. The key never leaves the
// machine; it lies in the configuration folder, readable by this account alone.

#include <QByteArray>
#include <QString>

#include <optional>

class MachineIdentity
{
public:
    // The identity kept in `folder` ("identity.key", "identity.crt"), made there when it is
    // missing, unreadable, not a matching pair or not for `machineId`. Empty with a sentence
    // in `error` when it can be neither read nor made.
    static std::optional<MachineIdentity> loadOrCreate(const QString &folder, const QString &machineId, QString *error);
    // The identity kept in `folder` for whichever machine id it names, made by a node before:
    // empty when there is none or it does not hold. For a process that serves nothing.
    static std::optional<MachineIdentity> load(const QString &folder);

    QByteArray certificateDer() const { return m_certificateDer; }
    QByteArray certificatePem() const { return m_certificatePem; }
    QByteArray privateKeyPem() const { return m_privateKeyPem; }
    // The SHA-256 of the certificate's DER bytes, 32 raw bytes.
    QByteArray fingerprint() const { return m_fingerprint; }
    QString machineId() const { return m_machineId; }

private:
    MachineIdentity(const QString &machineId, const QByteArray &certificatePem, const QByteArray &privateKeyPem);
    // The identity the two PEM texts make, if they are a matching pair for `machineId`.
    static std::optional<MachineIdentity> fromPem(const QString &machineId, const QByteArray &certificatePem,
                                                  const QByteArray &privateKeyPem);
    // A new key pair and certificate for `machineId`; empty when OpenSSL fails.
    static std::optional<MachineIdentity> make(const QString &machineId, QString *error);

    QString m_machineId;
    QByteArray m_certificatePem;
    QByteArray m_privateKeyPem;
    QByteArray m_certificateDer;
    QByteArray m_fingerprint;
};
