#include "SocketServer.h"

// Placeholder until the listener lands: keeps the process alive like the
// real accept loop does.
#include <unistd.h>

SocketServer::SocketServer(int port, std::vector<std::string>* messageQueue,
                           pthread_mutex_t* queueMutex)
    : port(port), messageQueue(messageQueue), queueMutex(queueMutex) {}

SocketServer::~SocketServer() {}

void SocketServer::dataAvailable(std::string message) {
    pthread_mutex_lock(queueMutex);
    messageQueue->push_back(message);
    pthread_mutex_unlock(queueMutex);
}

void SocketServer::run() {
    for (;;) pause();
}

char* getThName(char* buffer) {
    buffer[0] = '\0';
    return buffer;
}
