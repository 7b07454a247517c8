// The restore token of a portal session (interface version 2 and later),
// kept between relays in a file of the user's own (token.cpp): a token lets
// its holder skip the user's consent.
#pragma once

#include <string>

// Where the token is kept: the user's state directory ($XDG_STATE_HOME, by
// default ~/.local/state, as freedesktop.org's base directory rules place
// it); empty without one.
std::string tokenFile();

// The token in the file, or "" where the file is not one the user alone could
// have written: a symbolic link, not a regular file, owned by another user,
// open to the group or others, or longer than a token is.
std::string readToken(const std::string& path);

// Replaces the file whole (a new file renamed over the old one), readable by
// the user alone; the folders on the way are made as needed.
void keepToken(const std::string& path, const std::string& token);
