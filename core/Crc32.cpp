// placeholder replaced by the foundation toolkit
