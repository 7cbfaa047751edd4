// SocketServer: the probe listener. Accepts TCP connections on agent_port
// (all IPv4 interfaces), runs one detached SocketServerClient thread per
// connection, and is the one place where complete probe messages enter the
// shared message queue (dataAvailable).
#ifndef KELVO_SOCKET_SERVER_H
#define KELVO_SOCKET_SERVER_H

#include <pthread.h>

#include <string>
#include <vector>

#include "Thread.h"

// How a connection reader hands over one complete message.
class ISocketServer {
public:
    virtual ~ISocketServer() {}
    virtual void dataAvailable(std::string message) = 0;
};

class SocketServer : public Thread, public ISocketServer {
public:
    // Opens nothing; the socket is created when run() starts. The queue and
    // the mutex belong to the caller and must outlive the listener.
    SocketServer(int port, std::vector<std::string>* messageQueue, pthread_mutex_t* queueMutex);
    ~SocketServer() override;

    // Appends the message to the queue under the queue mutex. Called from
    // every connection thread at once.
    void dataAvailable(std::string message) override;

protected:
    // The accept loop; never returns. Ends the process with errno as its exit
    // status when the socket cannot be created, bound or listened on.
    void run() override;

private:
    int port;                                 // as configured; the low 16 bits are bound
    std::vector<std::string>* messageQueue;   // guarded by *queueMutex
    pthread_mutex_t* queueMutex;
};

// Writes the calling thread's label (always empty) into buffer; returns it.
char* getThName(char* buffer);

#endif
