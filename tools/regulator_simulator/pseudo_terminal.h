// The simulated port: a pseudo-terminal whose slave side the utility opens
// as its serial port, and whose master side the simulator reads and writes;
// or a connected unix socket, the far end of a virtual machine's serial
// device (a character device of the emulator), where a guest's own driver
// makes the port.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Creates the terminal with its slave in raw mode, as a USB CDC device is,
// and starts watching the slave for opens and closes.
bool open_pseudo_terminal(std::string* error);

// Connects to the listening unix socket at `path` in place of a terminal.
// The port then counts as held open from the start: opens and closes happen
// inside the guest, out of sight. Closing the socket unplugs a USB device.
bool open_socket_port(const std::string& path, std::string* error);
bool port_is_socket();

// Makes `path` a symbolic link to the slave, replacing an earlier link there.
bool add_port_link(const std::string& path, std::string* error);

const std::string& port_path();
bool port_present();
int port_master_descriptor();
int port_watch_descriptor();
// Whether the simulator has stopped reading a socket (see suspend_port_output).
bool port_input_suspended();

enum class PortEvent { opened, closed, lost_track };

// Appends the opens and closes of the slave seen since the last call.
void read_port_events(std::vector<PortEvent>* events);

// Reads what the utility wrote; 0 when nothing is waiting, -1 on failure
// (also when the far end of a socket has closed it).
long read_port_input(unsigned char* destination, std::size_t size);

// Writes toward the utility; returns the count taken (maybe 0), -1 on failure.
long write_port_output(const char* bytes, std::size_t count);

// Throws away what was sent toward the utility and not yet read by it; the
// count of bytes thrown away.
int discard_unread_output();

// Stops or restarts the slave's output, so that the utility's writes stall.
// On a socket the simulator stops reading instead, and the emulated device's
// output backs up once the socket's buffer is full.
bool suspend_port_output();
bool resume_port_output();

// Removes the links that point to this terminal and keeps them in mind, as
// an unplugged device's name goes away; show_port_links makes them again.
void hide_port_links();
bool show_port_links(std::string* error);

// Removes the links (only those that still point to this terminal), then
// closes both sides: the utility's descriptor is hung up, as on an unplug.
void close_pseudo_terminal();
