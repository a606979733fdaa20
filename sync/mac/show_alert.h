// Modal alerts of the desktop front end. Until a desktop front end exists the
// program runs headless, and an alert is written to the log instead.
#pragma once

#include <string>

// Shows the alert with an "Ok" button and returns once it is dismissed.
void ShowAlert(const std::string& title, const std::string& text);
