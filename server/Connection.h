// One connection of the web server's, serving one request at a time: the
// request's head read as it comes, its input gathered into its body before
// it runs (by the poller, never waiting), the answer sent as it is written,
// the request's end (the rest of the answer sent without waiting on the
// client), and the extension's callbacks. Its stage, the moves between
// stages and their deadlines are the responder's (Responder::Enter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ISAPI.h"
#include "server/CgiVariables.h"
#include "server/ClientSocket.h"
#include "server/ConnectionRules.h"
#include "server/FastCgi.h"
#include "server/RequestBody.h"
#include "server/Responder.h"

namespace vorn::server {

// Set on the poller's thread, which never waits on a client.
inline thread_local bool onPoller = false;

struct Connection {
    Responder* responder = nullptr;
    ClientSocket socket;
    RecordStream stream;
    HeadParser head;
    // Bytes of the next head taken from the socket into the stream's buffer
    // (0: none; the next is peeked at).
    size_t buffered = 0;
    // Answers to the records the head's parser passed over, on their way
    // to the output.
    std::string replies;
    CgiVariables variables;
    RequestBody body;
    // Input past the announced length, passed over.
    size_t excess = 0;
    platform::ISAPIControlBlock block{};
    std::string responseHead;
    bool readFailed = false;
    bool outputFailed = false;
    // Output past the memory allowance waits in a file of its own (the
    // worker never waits on the client): spoolSent to spoolWritten goes out
    // before what is in memory.
    int spoolFile = -1;
    uint64_t spoolWritten = 0;
    uint64_t spoolSent = 0;
    int spoolError = 0;       // why the spool file could not be written
    bool spoolFailed = false; // told to the operator, for this request

    // Guards inExtension and the request's end between the extension's
    // worker and the responder's threads.
    std::mutex mutex;
    bool inExtension = false;
    bool headerSent = false;
    // Where the connection stands (ConnectionRules.h): its only state, set
    // by Responder::Enter alone. A waiting one has a head deadline from its
    // accept; a kept one idles without.
    Stage stage = Stage::Closed;
    // When it last moved a byte or changed stage: the quietest gives way
    // first, once quiet long enough (ConnectionRules.h).
    std::chrono::steady_clock::time_point quietSince;
    // What of the request's input had come when the body's present window
    // began: only its own bytes count, not records of no request between.
    uint64_t windowInput = 0;
    bool keep = false;       // its request's end kept it (Action::Keep): it serves a next one
    bool peekedNext = false; // bytes past the request were peeked, taken or left unseen: no new event tells of them
    bool watchingOutput = false;
    bool registered = false; // the descriptor is in the poll set
    bool posted = false;     // its turn ended with bytes left: the poller comes back to it
    Deadline deadline;       // the poller's
    // Who has the connection. It stays in the poll set (edge-triggered) from
    // its accept to its close; the poller acts on its events only while it
    // is the Poller's. An event while a request is served is only noted
    // (ServedNoticed), and whoever ends the request then gives the connection
    // back through the poller's list (Returned) rather than quietly (Poller),
    // so that nothing that came meanwhile goes unseen.
    enum class Owner : uint8_t { None, Poller, Served, ServedNoticed, Returned };
    std::atomic<Owner> owner{Owner::None};
    // The poller's: the events noticed while it was served, the index in the
    // responder's list, and the accept it belongs to (events of a closed
    // connection may still be in the poller's hands when its slot is reused).
    uint32_t noticed = 0;
    uint32_t index = 0;
    uint32_t generation = 0;

    uint64_t Key() const { return static_cast<uint64_t>(generation) << 32 | index; }
    int Descriptor() const { return socket.Descriptor(); }

    // A request begins: its head, checked, starts the `received` bytes of
    // the stream's buffer (peeked: still in the socket); the output may hold
    // answers to records that came before it.
    void Start(const RequestHeadInfo& info, size_t received, bool peeked);

    // --- Input ---
    bool InputEnded() const { return stream.State() == Input::Ended; }
    // Done with as a kept connection may go on: ended, or aborted.
    bool InputDone() const { return InputEnded() || stream.State() == Input::Aborted; }
    // The input's content taken so far, past the announced length too.
    uint64_t InputTaken() const { return body.Size() + excess; }
    // The request's input as far as it came, into its body, without waiting
    // (at most `budget` bytes taken from the socket): 1 once the input is no
    // longer open or ran past what is passed over (the request may begin or
    // end), 0 when more must come first, -1 when the connection failed or
    // its end closed, -2 when the body could not be kept.
    int Gather(size_t* budget);

    // --- Output ---
    // Sends what the socket takes now; false when the connection failed.
    bool Send();
    bool Unsent() const { return stream.UnsentLength() > 0 || spoolSent < spoolWritten; }
    // A plain answer of the responder's own.
    void Answer(const char* status);

    // --- The request's end ---
    // The request's end records (output false: the end record alone) go
    // out as far as the socket takes them; what comes of the connection then
    // is the responder's (Responder::Ended).
    void EndRecords(bool output = true);
    // Its answer out, the connection is kept: what the request left goes,
    // and bytes of the next request that came with it are read first
    // (buffered) or told of (peekedNext). False when the socket failed.
    bool KeepOpen();
    void CloseSpool();
    // Ends the request the extension holds, if it still does: answered with
    // status when nothing was sent; false when it was ended already.
    bool EndInExtension(const char* status);
    // Frees what a request left and closes the connection.
    void Forget();

    // --- The extension's callbacks (block.connection is the connection) ---
    static bool GetServerVariable(platform::ISAPIConnection handle, const char* name, void* buffer, size_t* size);
    static const char* ServerVariableText(platform::ISAPIConnection handle, const char* name, size_t* length);
    static bool RequestHeader(platform::ISAPIConnection handle, size_t index, const char** name, size_t* nameLength,
                              const char** value, size_t* valueLength);
    static bool ReadClient(platform::ISAPIConnection handle, void* buffer, size_t* size);
    static bool WriteClient(platform::ISAPIConnection handle, const void* buffer, size_t* size, uint32_t flags);
    static bool ServerSupportFunction(platform::ISAPIConnection handle, uint32_t code, void* buffer, size_t* size,
                                      void* dataType);

  private:
    // More of the request's bytes, never past its end: 1 once the stream
    // can be read on, 0 when they have not come, -1 when the connection
    // failed or its end closed.
    int Receive();
    // Sends what is gathered; past the memory allowance the rest goes to
    // the spool file.
    bool Flush();
    // What is unsent in memory goes to the spool file; false when it cannot.
    bool Spool();
    bool Put(const char* data, size_t length);
};

} // namespace vorn::server
