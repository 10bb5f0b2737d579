/*
 * Turns Qt messages into finished lines and writes them to standard error and to a log file with
 * two older generations beside it. setupLogging() fills the shared state, opens a fresh file
 * through rotateLogs() and only then installs logMessageHandler(). From then on a message is
 * formatted on the thread that logs it, and one mutex covers the size check, any rotation and the
 * write. Code that holds this mutex must not log through Qt, since the handler takes the same
 * non-recursive lock.
 */
#include "base/logging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QMutex>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace {

struct LogState
{
    // Guards the members below except detailed, which applyDetailedLogging() may store without
    // holding it.
    QMutex mutex;
    QString path;
    QFile *file = nullptr;
    qint64 size = 0;
    QStringList headerLines;
    std::atomic<bool> detailed{false};
};

// Never destroyed: Qt and other static destructors may still log while the process ends, and
// they must find the mutex and the file intact.
LogState &state()
{
    static LogState *const instance = new LogState;
    return *instance;
}

// Writes one finished line to the standard error stream and to the log file. The caller holds
// the log mutex.
void writeLineLocked(const QByteArray &line)
{
    LogState &s = state();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    if (!s.file)
        return;
    const qint64 written = s.file->write(line);
    if (written > 0)
        s.size += written;
    // A fatal message ends the process once the handler returns, so each line must leave QFile's
    // buffer now.
    s.file->flush();
}

QByteArray encodedLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    return (formatLogLine(type, context, message) + u'\n').toUtf8();
}

QString labelled(const QString &label, const QString &value)
{
    // The negative width pads on the right: "os:" fills ten characters, so the header's values
    // line up.
    return QStringLiteral("%1 %2").arg(label, -10).arg(value);
}

// Shifts the generations and opens a fresh file that starts with the header. The caller holds
// the log mutex.
void rotateLogs()
{
    LogState &s = state();
    if (s.file) {
        s.file->close();
        delete s.file;
        s.file = nullptr;
    }
    s.size = 0;

    // On a first run none of these exist; their failures are expected and harmless.
    QFile::remove(s.path + QStringLiteral(".2"));
    // Oldest first: rename() does not overwrite, so each name must be free before the next file
    // moves into it.
    QFile::rename(s.path + QStringLiteral(".1"), s.path + QStringLiteral(".2"));
    QFile::rename(s.path, s.path + QStringLiteral(".1"));

    auto *file = new QFile(s.path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        // s.file stays null, so later lines reach standard error alone and the handler tries no
        // further rotation.
        delete file;
        return;
    }
    s.file = file;
    // Not zero when the rename failed and the old file is being appended to.
    s.size = file->size();

    if (s.headerLines.isEmpty())
        return;
    const QMessageLogContext noSource;
    for (const QString &line : std::as_const(s.headerLines))
        writeLineLocked(encodedLine(QtInfoMsg, noSource, line));
    // Read at each rotation, so a new file reports the setting of that moment, while the other
    // header lines stay as setup made them.
    const QString detailed = s.detailed.load() ? QStringLiteral("on") : QStringLiteral("off");
    writeLineLocked(
        encodedLine(QtInfoMsg, noSource, QStringLiteral("%1 %2").arg(QStringLiteral("detailed:"), detailed)));
    writeLineLocked(encodedLine(QtInfoMsg, noSource, QString(41, u'=')));
}

QString logBlock(const QString &path, const QString &label)
{
    // A generation that cannot be opened, such as the previous one on a first run, adds nothing to
    // the report.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QStringLiteral("======== %1: %2 ========\n").arg(label, QFileInfo(path).fileName())
        + QString::fromUtf8(file.readAll()) + u'\n';
}

} // namespace

QString formatLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Indexed by QtMsgType, whose values run debug 0, warning 1, critical 2, fatal 3, info 4.
    static const char letters[] = "DWCFI";
    const int number = int(type);
    const QChar letter = number >= 0 && number < 5 ? QChar::fromLatin1(letters[number]) : u'?';

    // One arg() call with all four values fills the places in a single pass, so a "%1" inside the
    // message stays as text.
    QString line = QStringLiteral("%1 %2 [%3] %4")
                       .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")), letter,
                            QString::number(quintptr(QThread::currentThreadId()), 16), message);
    if (context.file && *context.file)
        line += QStringLiteral(" (%1:%2)")
                    .arg(QFileInfo(QString::fromUtf8(context.file)).fileName(), QString::number(context.line));
    return line;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = encodedLine(type, context, message);
    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    // The line that crosses the limit stays in the old file: at 949,990 bytes a 100-byte line
    // still goes there, and the next one, finding 950,090, rotates first.
    if (s.file && s.size >= LogRotationSize)
        rotateLogs();
    writeLineLocked(line);
}

void applyDetailedLogging(bool on)
{
    QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, on);
    state().detailed.store(on);
}

QString logFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs");
}

bool setupLogging(const QString &logName, bool detailed, const QString &shared)
{
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    LogState &s = state();
    QMutexLocker locker(&s.mutex);
    if (s.file)
        return true;

    const QString folder = logFolder();
    if (!QDir().mkpath(folder)) {
        // After a failed rotation the handler may already be installed, and the warning would then
        // wait for this mutex forever.
        locker.unlock();
        qWarning() << "[Logging] could not create the log folder:" << folder;
        return false;
    }
    s.path = folder + u'/' + logName + QStringLiteral(".log");

    applyDetailedLogging(detailed);

    s.headerLines = {
        QStringLiteral("======== Kestrelfen %1 ========").arg(QCoreApplication::applicationVersion()),
        labelled(QStringLiteral("os:"),
                 QStringLiteral("%1 / %2").arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture())),
        labelled(QStringLiteral("kernel:"),
                 QStringLiteral("%1 %2").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion())),
        labelled(QStringLiteral("qt:"), QString::fromLatin1(qVersion())),
        labelled(QStringLiteral("host:"), QSysInfo::machineHostName()),
        labelled(QStringLiteral("log:"), s.path),
    };
    if (!shared.isEmpty())
        s.headerLines.append(labelled(QStringLiteral("shared:"), shared));

    rotateLogs();

    if (!s.file) {
        const QString path = s.path;
        locker.unlock();
        qWarning() << "[Logging] could not open the log file:" << path;
        return false;
    }

    locker.unlock();
    qInstallMessageHandler(logMessageHandler);
    return true;
}

QString recentLogText()
{
    LogState &s = state();
    // Held across both reads, so no rotation can rename a file between them.
    QMutexLocker locker(&s.mutex);
    if (!s.file)
        return {};
    return logBlock(s.path + QStringLiteral(".1"), QStringLiteral("previous run"))
        + logBlock(s.path, QStringLiteral("this run"));
}

QString logDataSize(quint64 bytes)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.formattedDataSize(qint64(bytes), 2, QLocale::DataSizeIecFormat);
}

const QLoggingCategory &detailLog()
{
    // The same category that applyDetailedLogging() switches, so plain qDebug() lines follow the
    // setting too.
    return *QLoggingCategory::defaultCategory();
}
