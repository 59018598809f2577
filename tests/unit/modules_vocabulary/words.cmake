# One regular expression per name; each is matched as a whole word.
set(foreign_words
  container_of list_for_each MODULE_LICENSE THIS_MODULE module_param_named KERN_[A-Z]+
  kobject kobj_to_dev DEVICE_ATTR_RW ___GFP_[A-Z_]+ net_device_ops ndo_[a-z0-9_]+
  netdev_priv might_sleep
  E8390_[A-Z0-9_]+ EN0_[A-Z0-9_]+ EN1_[A-Z0-9_]+ ENISR_[A-Z0-9_]+ ENTSR_[A-Z0-9_]+
  ENRSR_[A-Z0-9_]+ ENDCFG_[A-Z0-9_]+ EI_MSG_[A-Z0-9_]+
  slab[.]h skbuff[.]h percpu[.]h)
set(foreign_texts "RTNL: assertion failed")
