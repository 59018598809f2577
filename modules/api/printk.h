// Level markers: the byte 0x01 and a level character lead a message.
#pragma once

#define LEVEL_MARK "\001"
#define LEVEL_EMERG LEVEL_MARK "0"
#define LEVEL_ALERT LEVEL_MARK "1"
#define LEVEL_CRIT LEVEL_MARK "2"
#define LEVEL_ERR LEVEL_MARK "3"
#define LEVEL_WARNING LEVEL_MARK "4"
#define LEVEL_NOTICE LEVEL_MARK "5"
#define LEVEL_INFO LEVEL_MARK "6"
#define LEVEL_DEBUG LEVEL_MARK "7"
#define LEVEL_CONT LEVEL_MARK "c"
