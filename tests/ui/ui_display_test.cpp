// placeholder until the display test lands
