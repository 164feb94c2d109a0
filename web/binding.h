// What the web build's start-up learns from its entry-point tables.
#pragma once

// True once the show has been handed a key press or a quit request: the
// show then ends at once, without waiting for the sound to be heard out.
bool key_or_quit_handed_over();

// Drops every event queued so far: keys pressed before the show began are
// not meant for it.
void discard_pending_events();
