// The real Monitor Thread for the length of a test.
#pragma once

// Started with the agent running; stopped and joined before the fixture
// resets the state it reads.
class MonitorRun {
public:
    MonitorRun();
    ~MonitorRun() { stop(); }
    MonitorRun(const MonitorRun&) = delete;
    MonitorRun& operator=(const MonitorRun&) = delete;
    bool started() const { return tid_ > 0; }
    void stop();

private:
    int tid_ = -1;
};
