#pragma once

// A private X server (Xvfb) for tests of the desktop program, optionally with a system tray
// host (trayer) and a window manager (openbox). The server picks a free display itself, so
// tests and screenshot runs may share the machine; the destructor ends everything it started.
// Its socket lives in the test's own network namespace and under /tmp like any display's.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class XServer
{
public:
    // Empty when a private X server can be started here; otherwise why not, for QSKIP.
    static QString unavailableReason();

    XServer() = default;
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // Starts the server and sets DISPLAY for this process (and so for programs it starts).
    bool start();
    // A tray host (a panel at the bottom right corner, its window's class name "panel") docks
    // icons from now on; waits until its panel is up.
    bool startTray();
    bool startWindowManager();
    QString display() const { return m_displayName; }
    QString error() const { return m_lastError; }

    // Window ids of mapped windows whose title matches the regular expression.
    QStringList visibleWindows(const QString &titlePattern) const;
    // Runs xdotool with these arguments on this display; its standard output, trimmed.
    QByteArray xdotool(const QStringList &arguments) const;
    // The window's frame geometry on the screen: x, y, width, height; empty when unknown.
    QList<int> geometry(const QString &windowId) const;
    // A left click at a point of the screen.
    void click(int x, int y) const;

private:
    bool startHelper(std::unique_ptr<QProcess> &process, const QString &program, const QStringList &arguments);

    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_tray;
    std::unique_ptr<QProcess> m_windowManager;
    QString m_displayName;
    QString m_lastError;
};
