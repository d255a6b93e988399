#pragma once

// The text of a libmosquitto return code: mosquitto_strerror's, except for
// the codes that libmosquitto 2.0.11 returns without a text of its own (its
// "Unknown error."), which get their name, for example "keep-alive timeout"
// for MOSQ_ERR_KEEPALIVE (19). MOSQ_ERR_UNKNOWN and codes the library does
// not define keep "Unknown error.". The text is static: never free it.
const char* errorText(int code);

// The text of an MQTT 5 reason code as a broker sends it (in CONNACK,
// SUBACK, PUBACK, DISCONNECT...; onDisconnect's rc after a broker's
// DISCONNECT): mosquitto_reason_string's, for example "Session taken over"
// for 142; "Unknown reason" for a code MQTT 5 does not define. Static text.
const char* reasonText(int reasonCode);
