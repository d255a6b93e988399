#pragma once

// Why DrainingLoop::run() returned last (DrainingLoop::lastEnd()).
enum class LoopEnd {
    None,              // run() has not returned yet
    Stopped,           // stop(); run() returned 0
    Disconnected,      // the program's disconnect(); run() returned 0
    BrokerDisconnect,  // the broker's DISCONNECT; run() returned 0, lastReasonCode() has its code
    Error,             // run() returned the library's code of the error that ended it
    HandlerThrew,      // a handler threw; run() rethrew the exception
};
