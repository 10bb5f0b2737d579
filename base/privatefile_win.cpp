#include "base/privatefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <windows.h>

#include <string>
#include <vector>

namespace {

bool failed(QString *error, const char *text, const QString &path, DWORD code)
{
    if (error)
        *error = QCoreApplication::translate("PrivateFile", text).arg(path, qt_error_string(int(code)));
    return false;
}

// A security descriptor that lets the process token's user alone open a file, owned by that
// user. Its DACL is protected, so the folder's inheritable entries do not reach the file.
class OwnerOnly
{
public:
    bool build()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_user.resize(size);
        const bool known = size > 0 && GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
        const DWORD code = GetLastError();
        CloseHandle(token);
        if (!known) {
            SetLastError(code);
            return false;
        }
        PSID user = reinterpret_cast<TOKEN_USER *>(m_user.data())->User.Sid;
        m_acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user));
        auto *acl = reinterpret_cast<PACL>(m_acl.data());
        if (!InitializeAcl(acl, DWORD(m_acl.size()), ACL_REVISION)
            || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)
            || !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)
            || !SetSecurityDescriptorOwner(&m_descriptor, user, FALSE)
            || !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)
            || !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return false;
        m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
        return true;
    }

    SECURITY_ATTRIBUTES *attributes() { return &m_attributes; }

private:
    // Heap blocks, aligned for the TOKEN_USER and the ACL they hold.
    std::vector<char> m_user;
    std::vector<char> m_acl;
    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
};

bool writeEvery(HANDLE file, const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(file, at, DWORD(qMin<qsizetype>(left, 1 << 30)), &written, nullptr) || written == 0)
            return false;
        at += written;
        left -= written;
    }
    return true;
}

} // namespace

// A temporary file beside the target, created owner-only (no moment with the folder's
// permissions), then moved over it: the move replaces in one step, so no reader sees half a key.
bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error)
{
    OwnerOnly security;
    if (!security.build())
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot create a file beside %1: %2"), path,
                      GetLastError());
    const std::wstring target = QDir::toNativeSeparators(path).toStdWString();
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    // A name taken by a file left from an earlier failure draws again.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = target
            + QStringLiteral(".%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0')).toStdWString();
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE)
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot create a file beside %1: %2"), path,
                      GetLastError());
    const bool written = writeEvery(file, bytes) && FlushFileBuffers(file);
    const DWORD code = GetLastError();
    if (!CloseHandle(file) || !written) {
        const DWORD reported = written ? GetLastError() : code;
        DeleteFileW(temporary.c_str());
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot write %1: %2"), path, reported);
    }
    // Write-through: the move itself lasts once this returns.
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveCode = GetLastError();
        DeleteFileW(temporary.c_str());
        return failed(error, QT_TRANSLATE_NOOP("PrivateFile", "Cannot replace %1: %2"), path, moveCode);
    }
    return true;
}

QString privateFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}
