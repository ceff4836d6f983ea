// The updater's two dealings with the system beyond the network: waiting for a key and
// starting the game.
#pragma once

namespace qv {

// Blocks until a key is pressed on a terminal (the key is taken and not echoed); when
// standard input is not a terminal, one byte or its end counts as the key, so the wait
// never hangs without a console.
void WaitForKeyPress();

// Starts game/Release/tovel.exe in a session of its own with game/Release/ as its working
// directory, without waiting for it. A game program without execute permission (file sets
// carry no permission bits, so a fresh install has none) gets it first. False when it
// could not be started (a line on standard error says why).
bool LaunchGame();

}  // namespace qv
