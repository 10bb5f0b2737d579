#pragma once

// Keeps the desktop program to one copy per user. The first copy listens on a local socket
// that only its user can reach; a later copy finds it there, asks it to show its window and
// ends.

#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QObject *parent = nullptr);

    // True when this process goes on as the running copy (also when it could not listen, then
    // without the guard); false when another copy runs and has been asked to show itself.
    bool claim();

    // "kestrelfen-" and the user's name made safe for a socket name.
    static QString serverName();
    // Where the socket lives: the user's runtime folder, which no other user can enter.
    static QString serverPath();

signals:
    // Once for every connection another copy makes: the connection itself is the request.
    void showRequested();

private:
    QLocalServer *m_server = nullptr;
};
