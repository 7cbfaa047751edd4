// SocketServer: the probe listener. Accepts TCP connections on agent_port
// (all IPv4 interfaces), runs one detached SocketServerClient thread per
// connection, and is the one place where complete probe messages enter the
// shared message queue (dataAvailable).
//
// Threads: the owner constructs the listener and calls start() (Thread);
// run() then owns the listening socket on the listener thread for the life of
// the process. dataAvailable is called from every connection thread at once.
#ifndef KELVO_SOCKET_SERVER_H
#define KELVO_SOCKET_SERVER_H

#include <pthread.h>

#include <string>
#include <vector>

#include "Thread.h"

// How a connection reader hands over one complete message (without its NUL).
class ISocketServer {
public:
    virtual ~ISocketServer() {}
    // Called on the connection's own thread; the callee does its own locking.
    virtual void dataAvailable(std::string message) = 0;
};

class SocketServer : public Thread, public ISocketServer {
public:
    // Opens nothing; the socket is created when run() starts. The queue and
    // the mutex belong to the caller and must outlive the listener and every
    // connection thread it starts (in the agent: the life of the process).
    SocketServer(int port, std::vector<std::string>* messageQueue, pthread_mutex_t* queueMutex);
    ~SocketServer() override;

    // Appends the message to the queue. Called from every connection thread
    // at once; takes the queue mutex itself and holds it only for the append
    // and the log line that reports the new queue length.
    void dataAvailable(std::string message) override;

protected:
    // The accept loop; never returns. Ends the whole process, with the errno
    // of the failed call as its exit status, when the socket cannot be
    // created, bound or listened on. Listener thread only.
    void run() override;

    // Creates the detached thread of one connection; returns 0 or the error
    // number, like pthread_create. A seam: tests make it fail.
    virtual int startConnectionThread(pthread_t* thread, const pthread_attr_t* attributes,
                                      void* (*entry)(void*), void* args);

private:
    int port;                                 // as configured; the low 16 bits are bound
    std::vector<std::string>* messageQueue;   // guarded by *queueMutex
    pthread_mutex_t* queueMutex;
};

// Writes the calling thread's label (always empty) into buffer, which must
// hold at least one byte; returns buffer. Any thread.
char* getThName(char* buffer);

#endif
