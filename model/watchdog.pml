/*
 * The watchdog protocol of the agent: main's armed socket calls, the stack's
 * sticky cancel, the Monitor Thread's tick line by line, its wait without a
 * timer while there is nothing to count, the stop event, `running` and the
 * signal thread. One clock tick is one second of the Monitor Thread's pause.
 *
 * Checked properties (assertions, and SPIN's end-state check):
 *  (a) a blocked call is released within 31 ticks of its arming, unless a
 *      signal has set out to end the process;
 *  (b) a cancel ends only the call it was issued for, on its own connection,
 *      and not before that call's armed seconds, less one, have passed;
 *  (c) once `running` is cleared, DosWaitThread returns or the handler ends
 *      the process: no invalid end state;
 *  (d) every countdown and time-out line names the socket of the call whose
 *      second it counted;
 *  (e) once the Monitor Thread has found no call armed and no exchange timed,
 *      it takes no step until an exchange begins or the stop event is posted:
 *      it resumes from a wait only with a cause;
 *  (f) once an exchange has ended, the Monitor Thread's pause ends by its
 *      second at most once more before the thread waits without a timer
 *      (or the next exchange begins): it goes idle again;
 *  (g) a signal ends the process without a second passing, whatever the
 *      console does: no writer blocked on a console holds the log lock that
 *      the handler needs, and the handler's own console writes are bounded.
 *
 * -DTODAY restores the order of the earlier code (records before the cancel,
 * no lock, no withdrawal, no exchange bound, a tick every second): check.sh
 * proves that SPIN then finds a violation of (b). Mutations that check.sh
 * requires SPIN to catch: -DFORGET_WAKE, an exchange's start that does not
 * wake the waiting thread, breaks (a); -DTICK_IDLE, a thread that pauses a
 * second instead of waiting, and -DWAKE_ALWAYS, a start that wakes a thread
 * that was not waiting (the post stays pending), break (e); -DLOOK_UNLOCKED,
 * a thread that reads the countdown and the exchange's seconds before it
 * takes the lock, loses the wake-up of an exchange begun in between and
 * breaks (a); -DEND_KEEPS, an end_exchange that keeps the exchange's seconds,
 * breaks (f); -DCONSOLE_UNDER_LOG, the console written under the log lock
 * (as -DTODAY has it too), breaks (g).
 */

#ifndef TIMEOUT
#define TIMEOUT 30      /* seconds armed before each call */
#endif
#ifndef EXCHANGE
#define EXCHANGE 120    /* seconds of one exchange, from connect to close */
#endif
#define AGE_CAP (TIMEOUT + 2)  /* ages beyond (a)'s bound are all alike */
#define NONE 255
/* -DONLY_A, -DONLY_B, -DONLY_D, -DONLY_E, -DONLY_F, -DONLY_G keep one
 * property's assertions alone. */
#if defined(ONLY_A) || defined(ONLY_B) || defined(ONLY_D) || defined(ONLY_E) || defined(ONLY_F) || defined(ONLY_G)
#define ONLY_ONE
#endif
#ifdef TODAY
#define CONSOLE_UNDER_LOG
#endif
#if !defined(ONLY_ONE) || defined(ONLY_A)
#define CHECK_A(x) assert(x)
#else
#define CHECK_A(x) skip
#endif
#if !defined(ONLY_ONE) || defined(ONLY_B)
#define CHECK_B(x) assert(x)
#else
#define CHECK_B(x) skip
#endif
#if !defined(ONLY_ONE) || defined(ONLY_D)
#define CHECK_D(x) assert(x)
#else
#define CHECK_D(x) skip
#endif
#if !defined(ONLY_ONE) || defined(ONLY_E)
#define CHECK_E(x) assert(x)
#else
#define CHECK_E(x) skip
#endif
#if !defined(ONLY_ONE) || defined(ONLY_F)
#define CHECK_F(x) assert(x)
#else
#define CHECK_F(x) skip
#endif
#if !defined(ONLY_ONE) || defined(ONLY_G)
#define CHECK_G(x) assert(x)
#else
#define CHECK_G(x) skip
#endif
/* -DNO_BOUND leaves the exchange's bound out, to check the 30 seconds alone. */
#ifdef NO_BOUND
#define COUNT_EXCHANGE skip
#else
#define COUNT_EXCHANGE if :: exchange_left > 0 -> exchange_left-- :: else -> skip fi
#endif
#define CALLS 2         /* blocking calls of one exchange: connect, receive */
#define EXCHANGES 2     /* the update and its repeat after a 401 */

bit exited;             /* the process has ended (control.exit) */
bit running = 1;
bit stop_posted;        /* the stop event */
bit wake_posted;        /* the wake event */
bit monitor_done;       /* DosWaitThread may return */

/* The stack: two descriptor numbers, each open or free, and its cancel. */
bit open[2];
bit cancelled[2];       /* sticky until close or withdrawal */
byte cancel_owner[2];   /* the call pending when the cancel landed */

/* Shared state of the agent. */
short sock = -1;
byte countdown;
byte exchange_left;
bit monitor_waiting;    /* the thread waits for an exchange's start */

/* The locks: 0 free, else the holder's _pid + 1. log_lock is recursive in
 * the code; no process here takes it twice. */
byte log_lock;
byte watch_lock;

/* What the checks know of the pending call. */
byte pending = NONE;    /* call id (exchange * CALLS + call), or NONE */
byte armed_with;        /* the seconds it was armed with */
byte age;               /* ticks since it was armed */
bit hung;               /* its peer never answers */
short call_fd[EXCHANGES * CALLS];
/* (e): the Monitor Thread has a cause to resume, given when it last looked
 * (something to count) or since (an exchange began, the stop event). */
bit owed;
/* (f): an exchange has ended and the next has not begun; the pauses that
 * their second ended since, until the thread waits without a timer. */
bit ended;
byte idle_seconds;
/* (g): the handler has begun; it waits for the log lock; it writes a console
 * without a bound; a writer blocked on a console holds the log lock. */
bit handler_active;
bit handler_wants_log;
bit handler_in_console;
bit console_with_log;

/* Where the Monitor Thread is. Its own steps take no time: the clock runs
 * while it pauses, while it writes to a console that blocks, while it waits
 * for the log lock that a blocked writer holds, and while it waits for an
 * exchange with no post pending. */
mtype = { BUSY, PAUSING, CONSOLE, WAIT_LOG, WAITING };
mtype monitor_at = BUSY;
bit tick;               /* a second has passed since the pause began */

#define LOCK(l)   if :: atomic { l == 0 -> l = _pid + 1 } :: exited -> goto out fi
#define UNLOCK(l) l = 0

/* A console write: one that nobody drains holds its writer there while any
 * number of ticks pass. */
#define WRITE_RECORD  do :: true -> break :: exited -> goto out od

/* A record of main: the file's under the log lock (quick), then the console
 * after the lock is let go; -DCONSOLE_UNDER_LOG writes both under it. */
#ifdef CONSOLE_UNDER_LOG
#define MAIN_RECORD   LOCK(log_lock); console_with_log = 1; WRITE_RECORD; console_with_log = 0; UNLOCK(log_lock)
#else
#define MAIN_RECORD   LOCK(log_lock); UNLOCK(log_lock); WRITE_RECORD
#endif

/* The Monitor Thread's steps that may take time. */
#define MON_LOCK_LOG  monitor_at = WAIT_LOG; \
    if :: atomic { log_lock == 0 -> log_lock = _pid + 1; monitor_at = BUSY } :: exited -> goto out fi
#define MON_CONSOLE   monitor_at = CONSOLE; WRITE_RECORD; monitor_at = BUSY

#define SO_CANCEL(s) \
    atomic { if :: s >= 0 && open[s] -> cancelled[s] = 1; cancel_owner[s] = pending :: else -> skip fi }

active proctype clock()
{
end:
    do
    :: exited -> break
    :: atomic { !exited && ((monitor_at == PAUSING && !tick) || monitor_at == CONSOLE ||
                   (monitor_at == WAIT_LOG && log_lock != 0) ||
                   (monitor_at == WAITING && !wake_posted && !stop_posted)) &&
            /* the handler's own steps take no time: only a console holds it up */
            (!handler_active || handler_in_console || (handler_wants_log && console_with_log)) ->
            /* (g) */
            CHECK_G(!handler_active);
            tick = 1;
            if
            :: pending != NONE && age < AGE_CAP -> age++
            :: else -> skip
            fi;
            /* (a), until a handler holds the log lock to end the process */
            CHECK_A(!(running && pending != NONE && hung && !cancelled[call_fd[pending]] && age > TIMEOUT + 1))
        }
    od
}

active proctype main()
{
    byte e, c, id, res, s;
    bit expired, overdue, wake;
    for (e : 0 .. EXCHANGES - 1) {
        /* connect_socket: the exchange begins (start_exchange), then socket() */
#ifndef TODAY
        LOCK(watch_lock);
        atomic {
            exchange_left = EXCHANGE;
#ifdef WAKE_ALWAYS
            wake = 1;
#else
            wake = monitor_waiting;
#endif
            monitor_waiting = 0; owed = 1; ended = 0; idle_seconds = 0
        }
        UNLOCK(watch_lock);
#ifndef FORGET_WAKE
        if :: wake -> wake_posted = 1 :: else -> skip fi;
#endif
        wake = 0;
#endif
        atomic {
            if
            :: !open[0] -> s = 0
            :: !open[1] -> s = 1
            fi;
            open[s] = 1; cancelled[s] = 0; cancel_owner[s] = NONE;
            sock = s
        }
        for (c : 0 .. CALLS - 1) {
            id = e * CALLS + c;
            call_fd[id] = s;
            /* arm */
            overdue = 0;
#ifdef TODAY
            atomic { countdown = TIMEOUT; pending = id; armed_with = TIMEOUT; age = 0;
                     if :: hung = 0 :: hung = 1 fi }
#else
            LOCK(watch_lock);
            atomic {
                pending = id; age = 0;
                if :: hung = 0 :: hung = 1 fi;
                if
                :: exchange_left == 0 -> overdue = 1; armed_with = 0; SO_CANCEL(sock)
                :: else -> countdown = (exchange_left < TIMEOUT -> exchange_left : TIMEOUT);
                           armed_with = countdown
                fi
            }
            UNLOCK(watch_lock);
            if
            :: overdue -> MAIN_RECORD
            :: else -> skip
            fi;
#endif
            /* the stack's call: ready at any moment, or blocked until cancelled */
            do
            :: atomic { cancelled[s] -> res = 0;
                        /* (b) */
                        CHECK_B(cancel_owner[s] == id && age + 1 >= armed_with) };
               break
            :: atomic { !hung -> res = 1 }; break
            :: exited -> goto out
            od;
            /* disarm */
#ifdef TODAY
            atomic { countdown = 0; pending = NONE; age = 0; hung = 0; armed_with = 0 }
#else
            LOCK(watch_lock);
            atomic {
                expired = (countdown == 0);
                countdown = 0;
                pending = NONE; age = 0; hung = 0; armed_with = 0;
                overdue = (exchange_left == 0);
                if
                :: expired && !overdue -> cancelled[s] = 0; cancel_owner[s] = NONE
                :: else -> skip
                fi
            }
            UNLOCK(watch_lock);
#endif
            /* main's records: the result, the failure */
            expired = 0; overdue = 0;
            MAIN_RECORD;
            if
            :: res == 0 -> res = 0; break
            :: else -> res = 0
            fi
        }
        /* close_connection: the close, then end_exchange */
        atomic { open[s] = 0; cancelled[s] = 0; cancel_owner[s] = NONE; sock = -1 }
#ifndef TODAY
        LOCK(watch_lock);
#ifndef END_KEEPS
        exchange_left = 0;
#endif
        ended = 1;
        UNLOCK(watch_lock);
#endif
    }
    /* update_cycle's end of a single cycle, then end_agent */
    running = 0;
    stop_posted = 1;
    do
    :: monitor_done -> break
    :: exited -> goto out
    od;
    MAIN_RECORD;   /* Normal Program Termination, close */
    LOCK(log_lock);
    exited = 1;
out:
    skip
}

/* control.wait_stop_event(1000): a second, or less when the stop event comes;
 * what the tick before knew is forgotten. A pause that a second ends is a
 * wake-up, which (e) allows only with a cause. */
inline pause()
{
    atomic { v = 0; left = 0; s = 0; counted = 0; tick = 0; monitor_at = PAUSING };
    do
    :: atomic { tick -> tick = 0; monitor_at = BUSY; CHECK_E(owed);
                if :: ended -> idle_seconds++; CHECK_F(idle_seconds <= 1) :: else -> skip fi }; break
    :: atomic { stop_posted -> stop_posted = 0; monitor_at = BUSY }; break
    :: exited -> goto out
    od
}

/* monitor_tick: one second's count, decrement and cancel, line by line. */
inline monitor_tick()
{
#ifdef TODAY
    v = countdown;
    if
    :: v != 0 ->
        s = sock;
        atomic {
            if
            :: countdown == v -> countdown = v - 1; counted = pending
            :: else -> v = 0
            fi
        };
        if
        :: v != 0 ->
            left = v - 1;
            MON_LOCK_LOG; MON_CONSOLE;
            CHECK_D(s == call_fd[counted]);    /* (d) */
            UNLOCK(log_lock);
            if
            :: left == 0 ->
                MON_LOCK_LOG; MON_CONSOLE; UNLOCK(log_lock);
                SO_CANCEL(s)
            :: else -> skip
            fi
        :: else -> skip
        fi
    :: else -> skip
    fi;
#else
    if
    :: countdown == 0 ->
        LOCK(watch_lock);
        atomic {
            if
            :: countdown == 0 -> COUNT_EXCHANGE
            :: else -> skip
            fi
        };
        UNLOCK(watch_lock)
    :: countdown != 0 ->
        MON_LOCK_LOG;
        LOCK(watch_lock);
        atomic {
            v = countdown;
            COUNT_EXCHANGE;
            if
            :: v != 0 -> countdown = v - 1; counted = pending; left = v - 1; s = sock;
                if :: left == 0 -> SO_CANCEL(s) :: else -> skip fi
            :: else -> skip
            fi
        };
        UNLOCK(watch_lock);
        if
        :: v != 0 ->
            skip;                              /* the record, never waiting for the console */
            CHECK_D(s == call_fd[counted]);     /* (d) */
            if :: left == 0 -> skip :: else -> skip fi
        :: else -> skip
        fi;
        UNLOCK(log_lock)
    fi;
#endif
}

active proctype monitor()
{
    byte v, left;
    short s;
    byte counted;
    bit idle;
    do
    :: !running -> break
    :: exited -> goto out
    :: running ->
#ifdef TODAY
        monitor_tick();
        pause()
#else
        /* nothing_to_count */
#ifdef LOOK_UNLOCKED
        atomic { idle = (countdown == 0 && exchange_left == 0); owed = !idle };
        LOCK(watch_lock);
        monitor_waiting = idle;
#else
        LOCK(watch_lock);
        atomic { idle = (countdown == 0 && exchange_left == 0); monitor_waiting = idle; owed = !idle };
#endif
        UNLOCK(watch_lock);
        if
        :: idle ->
#ifdef TICK_IDLE
            pause();
#else
            /* control.wait_wake_event(): no timer */
            atomic { monitor_at = WAITING; idle_seconds = 0 };
            do
            :: atomic { (wake_posted || stop_posted) -> wake_posted = 0; stop_posted = 0;
                        monitor_at = BUSY; CHECK_E(owed || !running) }; break
            :: exited -> goto out
            od;
#endif
            idle = 0;
            if
            :: !running -> break
            :: else -> skip
            fi
        :: else -> skip
        fi;
        pause();
        monitor_tick()
#endif
    od;
    monitor_done = 1;
    monitor_at = PAUSING;   /* gone: time runs on */
out:
    skip
}

/* The signal thread: at any moment, one of the four signals. */
active proctype signal_thread()
{
    if
    :: true ->
        atomic { running = 0; handler_active = 1; handler_wants_log = 1 };
        LOCK(log_lock);
        handler_wants_log = 0;
        /* CTRL/C typed., Program Shutdown: the file's at once; the console's
         * with a bound well under a second, dropped when it is not taken */
#ifdef CONSOLE_UNDER_LOG
        handler_in_console = 1;
        WRITE_RECORD; WRITE_RECORD;
#endif
        exited = 1
    :: true -> skip     /* no signal comes */
    fi;
out:
    skip
}
