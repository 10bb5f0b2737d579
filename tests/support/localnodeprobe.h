#pragma once

// A test's way into a LocalNode's parts, for what no peer can yet do over the wire
// (admitting a peer without mounting it, a mount's running totals), for waiting on the
// request pool and for what listings hold.

#include "core/node/localnode.h"
#include "core/node/peertable.h"
#include "core/node/requestserver.h"

#include <QSemaphore>
#include <QThreadPool>

#include <chrono>

struct LocalNodeProbe
{
    static void addPeer(LocalNode &node, const Connection &peer)
    {
        node.m_peerTable->m_peers.insert(peer.machineId, peer);
    }

    static void addServed(LocalNode &node, const QString &machineId, u64 sent, u64 received)
    {
        TrafficTotals &totals = node.m_traffic[machineId];
        totals.servedSent += sent;
        totals.servedReceived += received;
    }

    // As this machine's mount of a peer reports its running totals.
    static void reportClientUploaded(LocalNode &node, const QString &machineId, u64 uploaded)
    {
        node.setClientUploaded(machineId, uploaded);
    }

    static void reportClientDownloaded(LocalNode &node, const QString &machineId, u64 downloaded)
    {
        node.setClientDownloaded(machineId, downloaded);
    }

    static RequestServer &server(LocalNode &node) { return *node.m_server; }

    static QList<ConnectionState> connectionStates(const RequestServer &server)
    {
        return server.m_connections.values();
    }

    static QList<ConnectionState> connectionStates(const LocalNode &node) { return connectionStates(*node.m_server); }

    static void waitForRequests(LocalNode &node) { node.m_server->m_pool.waitForDone(); }

    static quint64 listingBytes(const LocalNode &node) { return node.m_server->m_listingBudget.used(); }

    // Takes every thread of the request pool until `release` is given that many times, and
    // returns once all of them are held.
    static void occupyPool(LocalNode &node, QSemaphore &release)
    {
        QThreadPool &pool = node.m_server->m_pool;
        const int threads = pool.maxThreadCount();
        QSemaphore held;
        for (int i = 0; i < threads; ++i)
            pool.start([&held, &release] {
                held.release();
                release.acquire();
            });
        held.acquire(threads);
    }

    static int poolThreads(const LocalNode &node) { return node.m_server->m_pool.maxThreadCount(); }

    // As after a look that took long: looks go to the pool for a while.
    static void pauseQuickLooks(LocalNode &node)
    {
        node.m_server->m_quickAnswersFrom = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }

    static void resumeQuickLooks(LocalNode &node) { node.m_server->m_quickAnswersFrom = {}; }
};
