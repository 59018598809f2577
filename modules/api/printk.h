// Level markers: the byte 0x01 and a level character lead a message.
#pragma once

#define LEVEL_MARK "\001"
#define KERN_EMERG LEVEL_MARK "0"
#define KERN_ALERT LEVEL_MARK "1"
#define KERN_CRIT LEVEL_MARK "2"
#define KERN_ERR LEVEL_MARK "3"
#define KERN_WARNING LEVEL_MARK "4"
#define KERN_NOTICE LEVEL_MARK "5"
#define KERN_INFO LEVEL_MARK "6"
#define KERN_DEBUG LEVEL_MARK "7"
#define KERN_CONT LEVEL_MARK "c"
