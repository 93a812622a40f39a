/* SPDX-License-Identifier: MIT */
/*
 * libkestrim21: sensor and input/output boards on Linux.
 *
 * The whole public surface of the library. It compiles as C99 and as C++.
 * Every operation returns a result code (RESULT_OK on success) and hands its
 * outputs back through pointer arguments. Nothing throws and nothing is
 * logged: failures are result codes, and asynchronous failures reach the
 * handle's error handler.
 */
#ifndef KESTRIM21_H
#define KESTRIM21_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KESTRIM21_BUILDING)
#define KESTRIM21_API __attribute__((visibility("default")))
#else
#define KESTRIM21_API
#endif

/* ---------------------------------------------------------------- results */

/* Result codes. 0, 1, 2, 4, 12 and 16 are shared by every module; the others
 * belong to the device core. */
enum {
  RESULT_OK = 0,               /* success */
  RESULT_NOT_FOUND = 1,        /* no element matched */
  RESULT_NO_MEMORY = 2,        /* an allocation failed */
  RESULT_UNEXPECTED = 3,       /* an internal failure of the operating system */
  RESULT_INVALID_ARGUMENT = 4, /* null handle or pointer, or index out of range */
  RESULT_NOT_ATTACHED = 5,     /* the handle has no attached board */
  RESULT_ALREADY_OPEN = 6,     /* the handle is open already */
  RESULT_NOT_OPEN = 7,         /* the handle is not open */
  RESULT_PROTOCOL = 8,         /* a board or server sent a malformed message */
  RESULT_ACCESS_DENIED = 9,    /* refused: a directory of another user, or the broker's
                                  access control or authentication */
  RESULT_OVERFLOW = 10,        /* too many requests in flight; this one was dropped */
  RESULT_IO = 11,              /* a socket or link failed */
  RESULT_DUPLICATE = 12,       /* an equal element is already present */
  RESULT_TIMEOUT = 13,         /* the time limit passed */
  RESULT_UNSUPPORTED = 14,     /* the board or handle does not offer this */
  RESULT_NOT_CONNECTED = 16,   /* the network link's server connection is down */
  RESULT_PATH_TOO_LONG = 17    /* a board socket path does not fit in a socket address */
};

/* A sentence describing a result code, for messages. Never null. */
KESTRIM21_API const char *CKestrim_getErrorText(int result);

/* The library's version, "MAJOR.MINOR.PATCH": the version of the shared
 * library that is running, which may be newer than the one a program was
 * built against. Its MAJOR is the one in the library's file name
 * (libkestrim21.so.MAJOR). Never null; a static string. */
KESTRIM21_API const char *CKestrim_getLibraryVersion(void);

/* How the library's I/O threads wait for and read local boards: "epoll", or
 * "io_uring" (one multishot receive a board, on a ring of buffers). Chosen
 * once a process, at the first local open or the first call of this
 * function, whichever comes first: epoll, unless the environment variable
 * KESTRIM_IO is then "uring" and the kernel offers what the ring needs
 * (Linux 6.1 or later). Never null; a static string. */
KESTRIM21_API const char *CKestrim_getLocalIoMethod(void);

/* ---------------------------------------------------------------- handles */

typedef struct _CKestrim *CKestrimHandle;
typedef struct _CKestrimGyroscope *CKestrimGyroscopeHandle;
typedef struct _CKestrimPortBank *CKestrimPortBankHandle;

/* Device classes, as reported by CKestrim_getDeviceClass. */
#define PORTBANK_DEVICE_CLASS 7
#define GYROSCOPE_DEVICE_CLASS 20

/* Handlers are called with the handle first, then the context given at
 * registration, then the event's own values. Their return value is not read.
 *
 * Threads. Handlers run on the library's own threads only:
 * - the I/O thread, for local boards: attach, detach, data and change
 *   events, and errors about a board;
 * - the network thread of a broker connection, for remote boards: the same
 *   events, and the broker's refusal of the connection;
 * - the event thread, for errors found during an application's call (a set
 *   dropped because too many are in flight, a key the broker cannot take)
 *   and for sets the broker refused.
 * No handler runs inside a call the application made: a failure found
 *   during a call is returned by it, or reported later on one of these
 *   threads. So an application may hold one lock around its calls and its
 *   handlers. The error handler of a handle may run on the event thread
 *   while another handler of the same handle runs on the I/O or network
 *   thread. A handler that blocks delays every board its thread serves.
 *
 * Closing and deleting. CKestrim_close waits for the handlers of the handle
 *   that are running, and for the calls of other threads that are sending on
 *   its network link; once it returns no handler of the handle runs again.
 *   Called from a handler of the handle it does not wait for that handler:
 *   the close takes effect when the handler returns, and from the close on
 *   no other handler of the handle starts (the one exception: a rate-change
 *   handler is still called for the remaining axes of the packet it was
 *   called for). CKestrim_delete closes the handle and then waits until no
 *   library thread uses the record, so a handle closed from its own handler
 *   may be deleted as soon as that handler has returned. Called from a
 *   handler of the handle, it closes the handle and leaves the release to
 *   the library, once that handler's thread is done with it. Never delete a
 *   handle while another thread may still call the library with it. A
 *   handler must not wait for a thread that is closing its handle.
 *
 * Texts and contexts. The errorText passed to an error handler is valid
 *   during that call only: copy it to keep it. The type name from
 *   CKestrim_getDeviceType stays valid until the handle is deleted; its text
 *   changes only when a board of another type name attaches to the handle
 *   (read it in the attach handler when a handle may meet boards of several
 *   types). The library stores a context and passes it back to its handler,
 *   nothing else: it must stay valid until the handler is replaced and a
 *   call of the old one that was running has returned, or until the handle
 *   is closed. */
typedef int (*CKestrimAttachHandler)(CKestrimHandle device, void *context);
typedef int (*CKestrimDetachHandler)(CKestrimHandle device, void *context);
typedef int (*CKestrimErrorHandler)(CKestrimHandle device, void *context, int errorCode,
                                    const char *errorText);

/* ------------------------------------------------------- generic devices */

/* The board directory. A local board is a Unix socket in one directory:
 * $KESTRIM_BOARD_DIR when that is set and not empty, otherwise
 * $XDG_RUNTIME_DIR/kestrim21/boards, otherwise /tmp/kestrim21-<uid>/boards.
 * It is looked up when a local handle is opened while no other one is open;
 * handles opened meanwhile share the directory of the first. The default
 * directories are created when missing and kept to their owner (mode 0700).
 * A directory named by the variable keeps its mode (it is created, mode 0700,
 * only when missing, its parent existing) and may be shared with a group: it
 * must belong to the user or root, every user may not write in it, a group
 * may only if the user is in that group, and its parent may not be writable
 * by every user unless it is sticky. Otherwise CKestrim_open returns
 * RESULT_ACCESS_DENIED. A board socket is opened when it belongs to the user,
 * or, in a directory shared with one of the user's groups, to that group
 * (mode 2770 gives every new socket the directory's group). The tools take
 * the same directory as --board-dir. */
#define KESTRIM_BOARD_DIR_VARIABLE "KESTRIM_BOARD_DIR"

/* Opens a local board of the handle's class. serialNumber -1 takes any board
 * of the class that no other open handle holds. The handle attaches as soon
 * as such a board is present, now or later, and re-attaches after a detach.
 * RESULT_ALREADY_OPEN for an open handle; RESULT_ACCESS_DENIED when the board
 * directory belongs to another user (the handle stays closed); a serial
 * number below -1 gives RESULT_INVALID_ARGUMENT; RESULT_PATH_TOO_LONG when
 * no board name fits in a socket address under the board directory. Faults
 * found later (a malformed message: RESULT_PROTOCOL; a board that never
 * describes itself: RESULT_TIMEOUT) reach the error handler. So does, once for
 * each handle waiting for such a board, a board socket it cannot use: one of
 * another user (RESULT_ACCESS_DENIED), a stale one nothing listens on
 * (RESULT_IO), one of another socket type or a board that hangs up before
 * describing itself (RESULT_PROTOCOL), a path too long (RESULT_PATH_TOO_LONG);
 * the library goes on trying it quietly. Outputs set while one board was
 * attached are never applied to a board that attaches later. */
KESTRIM21_API int CKestrim_open(CKestrimHandle device, int serialNumber);

/* Opens a board published by kestrim-server through an MQTT broker at
 * host:port. username and password may be null for an anonymous broker; the
 * password is never logged or shown. Returns at once: the handle attaches
 * when the server publishes a matching board (serialNumber -1: any board of
 * the class that no other handle on the same broker holds), detaches when the
 * board, the server or the broker goes, and reconnects by itself. A broker
 * that refuses the credentials is reported to the error handler
 * (RESULT_ACCESS_DENIED). Handles on one broker with the same credentials
 * share one connection. RESULT_INVALID_ARGUMENT for a null handle or host, a
 * port outside 1..65535, a serial number below -1 or a password without a
 * username; RESULT_ALREADY_OPEN for an open handle. */
KESTRIM21_API int CKestrim_openRemote(CKestrimHandle device, int serialNumber, const char *host,
                                      int port, const char *username, const char *password);

/* How a remote handle connects to its broker. Set size to
 * sizeof(CKestrimRemoteOptions): later versions of the library add fields at
 * the end and tell them apart by it. Null pointers and 0 take the defaults.
 *
 *   caFile, caPath     CA certificates that verify the broker: a PEM file, or
 *                      a directory of hashed ones (openssl rehash). Either
 *                      turns TLS on: the broker's certificate must chain to
 *                      one of them and name the host given to
 *                      CKestrim_openRemote (a DNS name, or an IP address
 *                      given as one), and the connection never falls back to
 *                      clear text.
 *   certFile, keyFile  a client certificate chain (PEM) and its private key
 *                      (PEM, not encrypted), for brokers that ask for one;
 *                      both or neither, and only with TLS.
 *   keepAliveSeconds   how soon a broker that stops answering is noticed:
 *                      within this time the handle detaches and the
 *                      connection is made anew (5 to 65535; 0: 10). For
 *                      values under 10, up to 2 s later.
 */
typedef struct CKestrimRemoteOptions {
  unsigned int size;
  const char *caFile;
  const char *caPath;
  const char *certFile;
  const char *keyFile;
  int keepAliveSeconds;
} CKestrimRemoteOptions;

/* Sets the options the next CKestrim_openRemote of a closed handle connects
 * with, copying the texts; null options go back to the defaults (no TLS).
 * Handles share a connection only when their options are equal too. A
 * handshake that fails later (an unknown CA, a certificate for another host
 * or out of date) reaches the error handler once per outage with
 * RESULT_ACCESS_DENIED and a text that names the cause. RESULT_INVALID_ARGUMENT
 * for a null handle, a size smaller than this version's structure, a
 * certificate without its key (or the reverse), a certificate without a CA,
 * or a keep-alive out of range; RESULT_UNSUPPORTED for a size larger than
 * this library knows; RESULT_NOT_FOUND for a file or directory that cannot
 * be read; RESULT_ALREADY_OPEN for an open handle. */
KESTRIM21_API int CKestrim_setRemoteOptions(CKestrimHandle device,
                                            const CKestrimRemoteOptions *options);

/* Waits until the handle is attached: RESULT_OK, or RESULT_TIMEOUT after
 * milliseconds (0 waits forever). RESULT_NOT_OPEN when the handle is not open
 * or is closed while waiting. RESULT_OK comes only once the handle holds the
 * attached board's identity and its state as the board (or, for a remote
 * handle, its server) sent it, and the attach handler has returned: getters
 * called then, or inside the attach handler, give the board's own values. A
 * value that differs from what the handle held raises its change event once,
 * after the attach handler, and may still be running when the wait returns.
 * A board that sends no state attaches at once; its values are those the
 * handle held (0 for a new handle) until its first report. So does a remote
 * board whose server publishes no state (an older server, a key cleared by
 * hand), once the handle sees the key cleared or after a wait of about a
 * second (at most five). */
KESTRIM21_API int CKestrim_waitForAttachment(CKestrimHandle device, int milliseconds);

/* Closes an open handle; closing a closed handle is harmless. It runs no
 * detach handler; once it returns no handler of the handle runs, because it
 * waits for one that is running. Safe from a handler of the same handle: the
 * close then takes effect once the handler returns (no more callbacks of the
 * handle follow; a rate-change handler is still called for the remaining axes
 * of the packet it was called for). A handler must not wait for a thread that
 * is closing its handle. The sets of a remote handle that the broker has not
 * acknowledged yet are no longer reported (see "Closing and deleting"). */
KESTRIM21_API int CKestrim_close(CKestrimHandle device);

/* Closes the handle if it is open, waits until no library thread uses it
 * any more, and releases it with its locks and events. The handle is invalid
 * afterwards. From a handler of the same handle it does not wait: the handle
 * is closed, and released once the handler's thread is done with it (a
 * rate-change handler is still called for the remaining axes of its packet;
 * it must not use the handle). */
KESTRIM21_API int CKestrim_delete(CKestrimHandle device);

/* Identity of the attached board; RESULT_NOT_ATTACHED while none is. The type
 * name stays valid until the handle is deleted. */
KESTRIM21_API int CKestrim_getDeviceType(CKestrimHandle device, const char **deviceType);
KESTRIM21_API int CKestrim_getSerialNumber(CKestrimHandle device, int *serialNumber);
KESTRIM21_API int CKestrim_getDeviceVersion(CKestrimHandle device, int *deviceVersion);
KESTRIM21_API int CKestrim_getDeviceClass(CKestrimHandle device, int *deviceClass);
/* 1 while a board is attached, 0 otherwise. */
KESTRIM21_API int CKestrim_getDeviceStatus(CKestrimHandle device, int *status);

KESTRIM21_API int CKestrim_set_OnAttach_Handler(CKestrimHandle device, CKestrimAttachHandler fptr,
                                                void *context);
KESTRIM21_API int CKestrim_set_OnDetach_Handler(CKestrimHandle device, CKestrimDetachHandler fptr,
                                                void *context);
KESTRIM21_API int CKestrim_set_OnError_Handler(CKestrimHandle device, CKestrimErrorHandler fptr,
                                               void *context);

/* ------------------------------------------------------ event stamps */

/* Inside a handler of device (attach, detach, error or a class's change
 * handler), the stamp of the event it was called for; RESULT_INVALID_ARGUMENT
 * anywhere else, and for another handle's handler.
 *
 * The timestamp is the CLOCK_MONOTONIC time, in nanoseconds, at which the
 * library read the packet that raised the event (packets read by one system
 * call share it). An attach event carries the time the board's descriptor
 * was read; detach and error events not raised by a packet the time they
 * were raised. For a remote board it is the time the server read the packet,
 * mapped onto this machine's clock: the server's time plus the smallest
 * difference between this machine's receive time and the server's read time
 * seen since the handle attached. A mapped time is therefore never later
 * than the packet's arrival here, keeps the spacing the server saw, and never
 * goes backwards, nor before the attach; its error is the shortest transit
 * time seen.
 *
 * The sequence number counts the board's packets since it attached: 1 for
 * the first after its descriptor, and one more for every packet read after
 * it, including a malformed one that was dropped. A gap between two events'
 * numbers therefore means packets were lost, never silently. Attach events
 * carry 0; detach and error events not raised by a packet carry the number
 * of the board's last packet. For a remote board the number is the server's
 * count, so the first packet a handle sees may carry more than 1, and a
 * packet lost between the server and this machine leaves a gap. */
KESTRIM21_API int CKestrim_getEventTimestamp(CKestrimHandle device, long long *nanoseconds);
KESTRIM21_API int CKestrim_getEventSequence(CKestrimHandle device, unsigned long long *sequence);
/* Both of them in one call, for a handler that wants both. */
KESTRIM21_API int CKestrim_getEventStamp(CKestrimHandle device, long long *nanoseconds,
                                         unsigned long long *sequence);

/* ------------------------------------------------------- event queue */

/* Kinds of CKestrimEvent. */
enum {
  KESTRIM_EVENT_ATTACH = 1,
  KESTRIM_EVENT_DETACH = 2,
  KESTRIM_EVENT_ERROR = 3,
  KESTRIM_EVENT_INPUT = 4,       /* PortBank input change: index, value 0 or 1 */
  KESTRIM_EVENT_OUTPUT = 5,      /* PortBank output change: index, value 0 or 1 */
  KESTRIM_EVENT_SENSOR = 6,      /* PortBank sensor change: index, value */
  KESTRIM_EVENT_ANGULAR_RATE = 7 /* gyroscope rate change: axis in index, rate in value */
};

/* One event as the queue holds it. */
typedef struct CKestrimEvent {
  int kind;                    /* KESTRIM_EVENT_* */
  int index;                   /* input, output or sensor index, or axis; -1 otherwise */
  double value;                /* the new value or rate; 0 otherwise */
  int errorCode;               /* error events: the result code; 0 otherwise */
  unsigned int dropped;        /* events the full queue dropped just before this one */
  long long timestamp;         /* as CKestrim_getEventTimestamp */
  unsigned long long sequence; /* as CKestrim_getEventSequence */
} CKestrimEvent;

/* Gives the handle a queue of capacity events (1..65536), for an
 * application with its own event loop: every event the handle raises is
 * queued as well as handed to its handler. *fd is readable (poll, select,
 * epoll) while events wait; it belongs to the handle and is closed by
 * CKestrim_delete. A packet's events are queued once its handlers have run.
 * For local boards, *fd turns readable once for everything the library's
 * I/O thread read in one wake-up (several packets, several boards), after
 * the handlers of the last board it read then: a handler should not wait
 * for a queue's descriptor, as the events of the wake-up it runs in are
 * announced only once it is over. When the queue is full its oldest event
 * is dropped, and the next event read says in dropped how many went. The
 * queue lives until the handle is deleted, across close and open.
 * RESULT_DUPLICATE when the handle has a queue already. */
KESTRIM21_API int CKestrim_enableEventQueue(CKestrimHandle device, int capacity, int *fd);

/* Takes up to capacity queued events, oldest first, into events, without
 * waiting: *count gets how many (0 when none wait). Once the queue is empty
 * the descriptor is no longer readable. RESULT_INVALID_ARGUMENT for a
 * handle without a queue or a capacity below 1. Safe from any thread. */
KESTRIM21_API int CKestrim_readEvents(CKestrimHandle device, CKestrimEvent *events, int capacity,
                                      int *count);

/* ------------------------------------------------------- board listing */

/* A board as a listing sees it. */
typedef struct CKestrimBoardInfo {
  int deviceClass; /* GYROSCOPE_DEVICE_CLASS, PORTBANK_DEVICE_CLASS, ... */
  int serialNumber;
  int deviceVersion;   /* -1 when the board did not say */
  int held;            /* 1 while another client holds the board, 0 when free */
  char deviceType[64]; /* type name; empty when the board did not say */
} CKestrimBoardInfo;

/* Lists the local boards this process can see, without opening them, in
 * the order of their socket names: each is asked for its description, which
 * a board held by a client (of this process or another) gives as well. A
 * board that does not answer within a second, or whose socket belongs to
 * another user, is left out. Up to capacity entries go to boards (which may
 * be null when capacity is 0); *count gets the number of boards, even when
 * it is larger than capacity. RESULT_ACCESS_DENIED when the board directory
 * belongs to another user. */
KESTRIM21_API int CKestrim_listBoards(CKestrimBoardInfo *boards, int capacity, int *count);

/* The same for the boards kestrim-server publishes through the broker at
 * host:port (username and password as CKestrim_openRemote's): those attached
 * to a server that is online, by topic. held is always 0: the broker does
 * not say which client uses a board. The listing connects, reads what the
 * broker holds, and disconnects; RESULT_TIMEOUT when the broker does not
 * answer within milliseconds (0: 5000), RESULT_ACCESS_DENIED when it refuses
 * the credentials. */
KESTRIM21_API int CKestrim_listRemoteBoards(const char *host, int port, const char *username,
                                            const char *password, int milliseconds,
                                            CKestrimBoardInfo *boards, int capacity, int *count);

/* The same through a connection made with options, as CKestrim_setRemoteOptions
 * takes them (null: the defaults, no TLS): a broker that speaks TLS is listed
 * with a CA that verifies it, and a client certificate when it asks for one.
 * A handshake that fails (an unknown CA, a certificate for another host or out
 * of date) gives RESULT_ACCESS_DENIED; options are checked as
 * CKestrim_setRemoteOptions checks them and give the same codes. */
KESTRIM21_API int CKestrim_listRemoteBoardsWithOptions(const char *host, int port,
                                                       const char *username, const char *password,
                                                       const CKestrimRemoteOptions *options,
                                                       int milliseconds, CKestrimBoardInfo *boards,
                                                       int capacity, int *count);

/* -------------------------------------------------------------- gyroscope */

typedef int (*AngularRateChangeHandler)(CKestrimGyroscopeHandle device, void *context, int axis,
                                        double angularRate);

/* Creates a closed gyroscope handle; release it with CKestrim_delete. On
 * failure *device is left untouched. */
KESTRIM21_API int CKestrimGyroscope_create(CKestrimGyroscopeHandle *device);

/* Called for each axis, 0 to 2 in order, whose rate moved by more than the
 * axis's change trigger since its last event. A null fptr removes it. */
KESTRIM21_API int CKestrimGyroscope_set_OnAngularRateChange_Handler(CKestrimGyroscopeHandle device,
                                                                    AngularRateChangeHandler fptr,
                                                                    void *context);

KESTRIM21_API int CKestrimGyroscope_getNumAxis(CKestrimGyroscopeHandle device, int *numAxis);
/* Rates in units of the board; 0.0 before the first packet. */
KESTRIM21_API int CKestrimGyroscope_getAngularRate(CKestrimGyroscopeHandle device, int axis,
                                                   double *angularRate);
KESTRIM21_API int CKestrimGyroscope_getAngularRateChangeTrigger(CKestrimGyroscopeHandle device,
                                                                int axis, double *trigger);
/* For a local board the trigger is stored at once. For a remote board it is
 * sent to the server (RESULT_NOT_CONNECTED while the link is down) and the
 * stored trigger follows once the server has applied it; a failure of the
 * send reaches the error handler later, on the event thread.
 *
 * Every gyroscope operation gives RESULT_INVALID_ARGUMENT for a handle of
 * another class, and writes nothing. */
KESTRIM21_API int CKestrimGyroscope_setAngularRateChangeTrigger(CKestrimGyroscopeHandle device,
                                                                int axis, double trigger);

/* --------------------------------------------------------------- PortBank */

typedef int (*CKestrimPortBankChangeHandler)(CKestrimPortBankHandle device, void *context,
                                             int index, int value);

KESTRIM21_API int CKestrimPortBank_create(CKestrimPortBankHandle *device);

/* Change handlers run only when a value changes. */
KESTRIM21_API int CKestrimPortBank_set_OnInputChange_Handler(CKestrimPortBankHandle device,
                                                             CKestrimPortBankChangeHandler fptr,
                                                             void *context);
KESTRIM21_API int CKestrimPortBank_set_OnOutputChange_Handler(CKestrimPortBankHandle device,
                                                              CKestrimPortBankChangeHandler fptr,
                                                              void *context);
KESTRIM21_API int CKestrimPortBank_set_OnSensorChange_Handler(CKestrimPortBankHandle device,
                                                              CKestrimPortBankChangeHandler fptr,
                                                              void *context);

/* Counts as the board last described them; 0 before the first attach. */
KESTRIM21_API int CKestrimPortBank_getNumInputs(CKestrimPortBankHandle device, int *count);
KESTRIM21_API int CKestrimPortBank_getNumOutputs(CKestrimPortBankHandle device, int *count);
KESTRIM21_API int CKestrimPortBank_getNumSensors(CKestrimPortBankHandle device, int *count);

/* Values as the board last reported them, kept across a detach. An index
 * outside the counts gives RESULT_INVALID_ARGUMENT. */
KESTRIM21_API int CKestrimPortBank_getInputState(CKestrimPortBankHandle device, int index,
                                                 int *state);
KESTRIM21_API int CKestrimPortBank_getOutputState(CKestrimPortBankHandle device, int index,
                                                  int *state);
KESTRIM21_API int CKestrimPortBank_getSensorValue(CKestrimPortBankHandle device, int index,
                                                  int *value);
/* state is 1 (on) or 0 (off), a command to the board attached now; the
 * output-change handler runs once the board reports the new state.
 * RESULT_INVALID_ARGUMENT for another state or an index outside the board's
 * outputs, RESULT_NOT_ATTACHED without a board, RESULT_OVERFLOW when 64
 * commands are already waiting to be sent. For a
 * remote board: RESULT_NOT_CONNECTED while the link is down, RESULT_OVERFLOW
 * when 1024 sets wait for the broker, RESULT_INVALID_ARGUMENT for a key the
 * broker cannot take; a refusal by the broker reaches the error handler
 * later, on the event thread.
 *
 * Every PortBank operation gives RESULT_INVALID_ARGUMENT for a handle of
 * another class, and writes nothing. */
KESTRIM21_API int CKestrimPortBank_setOutputState(CKestrimPortBankHandle device, int index,
                                                  int state);

/* ------------------------------------------------------------ pointer list */

/* A singly linked list of non-null, caller-owned element pointers, in
 * insertion order. The list owns its nodes; the caller owns the elements.
 * The list takes no lock: its owner guards it.
 *
 * Walking a list:
 *
 *   for (CList *node = list; node != NULL; node = node->next)
 *     use(node->element);
 */
typedef struct CList {
  struct CList *next; /* following node, null at the tail */
  void *element;      /* the caller's element, never null */
} CList;

/* A pointer to the first node; null is the empty list. */
typedef CList *CListHandle;

/* Non-zero when sought (the caller's element) and held (a stored one) are
 * the same. */
typedef int (*CListCompareFn)(void *sought, void *held);
typedef void (*CListFreeFn)(void *element);

/* Finds the first held element equal to element: RESULT_OK and, when found
 * is not null, the held element in *found; RESULT_NOT_FOUND otherwise. */
KESTRIM21_API int CList_findInList(CListHandle list, void *element, CListCompareFn compare,
                                   void **found);

/* Appends element unless an equal one is held (RESULT_DUPLICATE). On any
 * failure the list is unchanged. */
KESTRIM21_API int CList_addToList(CListHandle *list, void *element, CListCompareFn compare);

/* Removes the held elements equal to element; absent is not an error. A
 * matching head is removed alone; past the head every match is removed.
 * Removed elements are released through freeFn when freeElement is non-zero,
 * before their nodes are freed. */
KESTRIM21_API int CList_removeFromList(CListHandle *list, void *element, CListCompareFn compare,
                                       int freeElement, CListFreeFn freeFn);

/* Frees every node, releasing each element through freeFn when freeElements
 * is non-zero, and leaves *list null. freeFn may be null when the flag is 0. */
KESTRIM21_API int CList_emptyList(CListHandle *list, int freeElements, CListFreeFn freeFn);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIM21_H */
