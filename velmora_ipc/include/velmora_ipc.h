/*
 * velmora_ipc: the terminal's end of the Velmora terminal link, for the simulator Expert Advisor
 * inside the MT5 terminal (or any program that plays it). Plain C, callable from any thread.
 *
 * The library holds at most one connection to companion's pipe "\\.\pipe\ZelkSimController"
 * (on Linux the Unix socket companion maps that name to). One reader thread per connection
 * sorts what the program sends into queues (commands, launch requests, export requests,
 * directive purges, symbol specifications: each record polled once, oldest first) and tables
 * (the deals and calendar snapshots, the positions and display lists), which the exports read.
 * The senders write the terminal's own records, each as one whole frame.
 *
 * Results of the 32-bit exports: 1 done (or true), 0 nothing to report or not done (or false),
 * -1 an internal fault caught inside the library. 64-bit getters give the value, or 0 when there
 * is none or after a fault. A null pointer is never dereferenced: it gives 0 (IpcPollSymbolSpec
 * gives -1). No failure ever crosses into the caller. The library keeps no caller pointer after
 * a call returns.
 *
 * Records are exactly the link's byte layouts (little-endian, natural alignment); the structs
 * below spell them out, and the library copies them as raw bytes.
 *
 * Queues are bounded: the command queue holds the newest 4,096 records, every other queue the
 * newest 256; when a queue is full its oldest record is dropped. A disconnect empties them.
 * The tables survive disconnects until newer data replaces them.
 *
 * IpcGetLastConnectError gives Windows error codes on every platform: 2 no server, 231 the
 * pipe is busy (another terminal holds it), 5 access denied, 123 not a pipe name, others as
 * the platform reports them (the Linux build maps its errors onto these numbers). Under Wine,
 * where the DLL reaches the Linux companion over loopback TCP (its endpoint file), also: 121
 * companion did not answer in time, 1397 (ERROR_MUTUAL_AUTH_FAILED) the program at the file's
 * port could not prove it is companion (it knows no secret: nothing was sent to it), 5 the file
 * is readable by other users or companion refused the terminal's proof.
 */
#ifndef VELMORA_IPC_H
#define VELMORA_IPC_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
/* Zero-terminated UTF-16 text, as MT5 passes strings. */
typedef wchar_t IpcChar16;
#define VELMORA_IPC_CALL __stdcall
#if defined(VELMORA_IPC_BUILD)
#define VELMORA_IPC_API __declspec(dllexport)
#else
#define VELMORA_IPC_API __declspec(dllimport)
#endif
#else
#include <uchar.h>
/* Zero-terminated UTF-16 text (Linux's wchar_t is 32 bits wide, so it is not used). */
typedef char16_t IpcChar16;
#define VELMORA_IPC_CALL
#define VELMORA_IPC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- program to terminal ---- */

/* A command for the running session (40 bytes). */
typedef struct PipeCommand {
  uint64_t session_id;
  int32_t cmd;          /* 1 play/pause, 2 play, 3 pause, 4 stop, 5 step, 6 step back, 7 set speed,
                           21 toggle news, 22 toggle deal history */
  uint32_t auto_points; /* stop-loss points in bits 0..15, take-profit points in 16..31 */
  uint64_t ticket;
  double param1;
  double param2;
} PipeCommand;

/* A session to start (80 bytes). */
typedef struct LaunchRequest {
  uint64_t request_id; /* to be answered in LaunchAck.request_id */
  int64_t start_msc;
  int64_t end_msc;
  double starting_balance;
  int32_t constant_one; /* always 1 */
  int32_t preload_days;
  int32_t leverage;
  int32_t chart_theme;
  char symbol[32]; /* UTF-8, zero-padded, no zero when full */
} LaunchRequest;

/* Passed through unchanged (56 bytes). */
typedef struct ExportRequest {
  uint8_t bytes[56];
} ExportRequest;

/* A rewind went back to target_msc (16 bytes). */
typedef struct DirectivePurge {
  int64_t target_msc;
  uint64_t reserved;
} DirectivePurge;

/* The instrument of the launch request with the same request_id (88 bytes). */
typedef struct SymbolSpecMessage {
  uint64_t request_id;
  double point;
  double tick_size;
  double tick_value;
  double contract_size;
  double volume_min;
  double volume_step;
  double volume_max;
  double class_value_1;
  double class_value_2;
  int32_t digits;
  int32_t reserved;
} SymbolSpecMessage;

/* One closed deal of the deals snapshot (112 bytes). */
typedef struct DealRow {
  uint64_t ticket;
  uint64_t position_ticket;
  int64_t open_time_msc;
  int64_t close_time_msc;
  double open_price;
  double close_price;
  double volume;
  double profit;
  uint32_t deal_type;    /* 0 buy, 1 sell */
  uint32_t close_reason; /* 0 manual, 1 stop loss, 2 take profit, 3 stop out, 4 partial, 6 other */
  uint64_t reserved;
  char symbol[32];
} DealRow;

/* One event of the calendar snapshot (128 bytes). */
typedef struct CalendarItem {
  int64_t time_msc;
  int32_t impact; /* 1 to 3 */
  uint32_t color_rgba;
  char label[112]; /* UTF-8, always zero-terminated */
} CalendarItem;

/* One open position of the positions list (64 bytes). */
typedef struct PositionItem {
  uint64_t ticket;
  int64_t open_time_msc;
  double open_price;
  double current_pnl;
  double sl; /* 0 when none */
  double tp; /* 0 when none */
  double volume;
  uint32_t pos_type; /* 0 buy, 1 sell */
  uint32_t reserved;
} PositionItem;

/* The staged order that came with the positions list (80 bytes); all zero when none. */
typedef struct StagingState {
  uint64_t intent_id;
  double sl_price;
  double calculated_lots;
  double actual_risk_cash;
  double actual_risk_pct;
  double min_lot_risk_cash;
  double target_risk_cash;
  double sizing_val;
  uint32_t order_type;  /* 0 buy, 1 sell */
  uint32_t sizing_mode; /* 0 lots, 1 percent, 2 cash */
  uint32_t status;      /* 2 below the minimum lot, 1 capped by margin, 0 otherwise */
  uint32_t is_armed;
} StagingState;

/* One chart line of the display list (64 bytes). */
typedef struct DisplayItem {
  uint64_t key; /* role in bits 60..63, layer in 56..59, object id in 0..55; names the line in
                   a TerminalInput pointer report */
  double price;
  uint32_t color; /* 0x00BBGGRR */
  uint16_t style; /* 0 solid, 2 dotted, 3 dash-dot */
  uint16_t width;
  uint8_t editable;
  uint8_t reserved[7];
  char label[32];
} DisplayItem;

/* ---- terminal to program ---- */

/* The terminal's view of the session (128 bytes). */
typedef struct SimWireState {
  uint64_t session_id;
  int64_t sim_time_msc;
  double bid;
  double ask;
  double balance;
  double equity;
  double margin;
  double free_margin;
  double floating_pnl;
  double total_pnl;
  double target_risk_cash;
  int32_t playback_state; /* 0 stopped, 1 paused, 2 playing */
  int32_t speed;
  int32_t digits;
  int32_t open_positions;
  int32_t day_of_week;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t staging_status;
  int32_t wire_version; /* 3 */
} SimWireState;

/* The answer to a LaunchRequest (152 bytes). */
typedef struct LaunchAck {
  uint64_t request_id;
  int64_t session_id;
  int32_t status; /* 0 started, 2 already active, anything else a refusal */
  uint8_t opaque[4];
  char message[128]; /* why a launch was refused, UTF-8 */
} LaunchAck;

/* Passed through unchanged (152 bytes). */
typedef struct ExportAck {
  uint8_t bytes[152];
} ExportAck;

/* The trader's input on the chart (32 bytes). */
typedef struct TerminalInput {
  uint64_t item_key;  /* input kind 1: the DisplayItem key of the dragged line, else 0 */
  double value;       /* the pointer price, or the key's argument */
  int32_t input_kind; /* 1 pointer price, 2 pointer gone, 3 key press */
  int32_t flag;
  uint32_t key_code; /* Windows virtual-key code */
  uint32_t reserved;
} TerminalInput;

/* ---- exports ---- */

/* Connects (an existing connection is torn down first); null or empty: the default pipe.
   1 connected, 0 failed (IpcGetLastConnectError tells why), -1 fault. Takes up to about 250 ms
   when the pipe is busy; over loopback TCP each try also waits at most 250 ms for companion's
   answer (121 after that). */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcConnect(const IpcChar16* pipe_name);
/* Tears the connection down and waits up to 500 ms for the reader thread. */
VELMORA_IPC_API void VELMORA_IPC_CALL IpcDisconnect(void);
/* 1 while connected; probes the pipe and tears a dead connection down. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcIsConnected(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetLastConnectError(void);
/* Always 0x1000F. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetProtocolVersion(void);

/* 1 and the oldest queued record moved into *out; 0 when the queue is empty. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcPollCommand(PipeCommand* out);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcPollLaunchRequest(LaunchRequest* out);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcPollExportRequest(ExportRequest* out);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcPollDirectivePurge(DirectivePurge* out);
/* As the other polls, but a null pointer gives -1. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcPollSymbolSpec(SymbolSpecMessage* out);

/* Snapshots and lists: read the revision first to see whether anything changed. Item getters
   give 1 and copy the item when the index is below the count, else 0 and leave *out alone. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetDealsCount(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetDealItem(uint32_t index, DealRow* out);
VELMORA_IPC_API int64_t VELMORA_IPC_CALL IpcGetDealsRevision(void);
VELMORA_IPC_API int64_t VELMORA_IPC_CALL IpcGetDealsSessionId(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetCalendarCount(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetCalendarItem(uint32_t index, CalendarItem* out);
VELMORA_IPC_API int64_t VELMORA_IPC_CALL IpcGetCalendarRevision(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetPositionsCount(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetPositionItem(uint32_t index, PositionItem* out);
VELMORA_IPC_API int64_t VELMORA_IPC_CALL IpcGetPositionsRevision(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetPositionsAssemblyActive(void);
/* 1 and the staged order of the committed positions list (all zero before the first one). */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetStagingState(StagingState* out);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetDisplayListCount(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetDisplayListItem(uint32_t index, DisplayItem* out);
VELMORA_IPC_API int64_t VELMORA_IPC_CALL IpcGetDisplayListRevision(void);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcGetDisplayListAssemblyActive(void);

/* Senders: 1 when the whole frame was written, else 0 (not connected, the pipe broken, or not
   written within 2 s). A frame cut short by a failed write ends the connection. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcSendState(const SimWireState* state);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcSendLaunchAck(const LaunchAck* ack);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcSendExportAck(const ExportAck* ack);
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcSendTerminalInput(const TerminalInput* input);
/* Sends at most the first 4,097 UTF-16 units as UTF-8 (an unpaired surrogate becomes U+FFFD);
   empty or null text sends nothing and gives 0. */
VELMORA_IPC_API int32_t VELMORA_IPC_CALL IpcSendTelemetry(const IpcChar16* text);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_IPC_H */
