// The test build of libqmtav.so: the three entries of the controller
// library, recording every call with its argument bytes, answering from a
// script, and calling back from inside call() and from threads of its own.
// The tests reach its control functions by name at run time (dlsym), which
// also proves that this build, not the stand-in, was loaded.
//
// A test that runs a program of ours in another process drives it through
// the environment instead, read when the library is first used:
//   QMTAV_DOUBLE_SCRIPT  steps separated by ';', ASCII with \xNN for any
//                        other byte (the environment of a Windows program
//                        would not keep GBK bytes):
//                          answer TEXT   a later call answers TEXT
//                          null          a later call answers null
//                          push TEXT     that call pushes TEXT (PushInCall)
//                          threads N E   that call's threads (ThreadsInCall)
//                          after N E P   that call, before it answers, starts
//                                        N threads pushing E texts "P<t>-<n>"
//                                        each, and returns at once; the next
//                                        call joins them first
//   QMTAV_DOUBLE_TRACE   a file to which every event is appended as a line
//                        the moment it happens, as the tests' trace has it:
//                        call <code> "<hex>" -> #<answer>|null,
//                        freeBuffer #<answer>|null|unknown,
//                        setCallback set|null
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum QmtavDoubleEntry { QmtavDoubleCall, QmtavDoubleFreeBuffer, QmtavDoubleSetCallback };

// answer: for a call, the index of its answer (-1 when the answer was null);
// for freeBuffer, the index of the answer that the pointer was, -1 for
// null, -2 for a pointer that is not an outstanding answer. pointer: what
// call returned, what freeBuffer or setCallback was given.
struct QmtavDoubleEvent {
    int entry;
    std::int32_t code;
    int answer;
    const void* pointer;
    std::size_t size;  // call: bytes of the text argument before its NUL
    int nullText;      // call: the text argument was a null pointer
};

// Joins its threads, then forgets every event, script, answer and the
// callback; answers still outstanding are freed.
void qmtavDoubleReset();
// Queues the answer of a later call; null answers null. Unscripted calls
// answer "answer N", N counting the calls from 1.
void qmtavDoubleAnswer(const char* text);
// The call of the last queued answer pushes text through the callback on
// the caller's thread before it answers (several are pushed in order) ...
void qmtavDoublePushInCall(const char* text);
// ... and before that has `threads` threads of its own push `each` texts
// "t<thread>-<n>" each and waits for them to end.
void qmtavDoubleThreadsInCall(int threads, int each);
// Threads of its own push texts "<prefix><thread>-<n>" now; returns at once.
void qmtavDoubleStartThreads(int threads, int each, const char* prefix);
void qmtavDoubleJoinThreads();
std::size_t qmtavDoubleEventCount();
// Copies event `index` and up to `capacity` of its argument bytes; 0 when
// there is no such event.
int qmtavDoubleEventAt(std::size_t index, QmtavDoubleEvent* event, char* bytes, std::size_t capacity);
// Answers not yet passed back to freeBuffer.
std::size_t qmtavDoubleOutstanding();
// Waits of the library on the callback that timed out: a callback that
// waits for the thread that is inside call() or setCallback() shows here.
int qmtavDoubleStalls();
// Texts that reached a callback.
int qmtavDoubleDelivered();
}
