#pragma once

// A test's way into a LocalNode's parts, for what no peer can yet do over the wire
// (admitting a peer), for waiting on the request pool and for what listings hold.

#include "core/node/localnode.h"
#include "core/node/peertable.h"
#include "core/node/requestserver.h"

struct LocalNodeProbe
{
    static void addPeer(LocalNode &node, const Connection &peer)
    {
        node.peerTable->peers.insert(peer.machineId, peer);
    }

    static void addServed(LocalNode &node, const QString &machineId, u64 sent, u64 received)
    {
        TrafficTotals &totals = node.traffic[machineId];
        totals.servedSent += sent;
        totals.servedReceived += received;
    }

    static QList<ConnectionState> connectionStates(const LocalNode &node)
    {
        return node.server->connections.values();
    }

    static void waitForRequests(LocalNode &node) { node.server->pool.waitForDone(); }

    static quint64 listingBytes(const LocalNode &node) { return node.server->listingBudget.used(); }
};
