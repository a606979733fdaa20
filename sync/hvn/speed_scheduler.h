// Weekly bandwidth rules; only the per-second entry exists so far.
#pragma once

class SpeedScheduler {
public:
    void OnSecondsTick() {}
};
